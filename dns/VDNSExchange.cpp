/*
 * Sends one DNS message to one server and reads its answer before a single deadline, over a fresh
 * TCP connection or a fresh connected UDP socket. Both paths start with Connect, which opens a
 * non-blocking socket and waits for the connection to finish. TCP then prefixes the message with a
 * 2-byte length, writes it with SendAll, and reads first the prefix and then the answer with
 * ReceiveAll. UDP sends one datagram and waits for one whose identifier matches. Every wait goes
 * through WaitFor against the same deadline, so the whole exchange is bounded, not each step.
 */
#include "dns/VDNSExchange.h"

#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <climits>

#include "dns/VDNSPacket.h"
#include "net/VSocket.h"
#include "net/VSocketAddress.h"

namespace {

constexpr std::size_t kLengthPrefixSize = 2;
constexpr std::size_t kDatagramMax = 65535;

enum class VWait { kReady, kTimedOut, kFailed };

// Waits until `fd` is ready for `events` or `deadline` passes.
VWait WaitFor(int fd, short events, VDNSExchangeClock::time_point deadline) {
  for (;;) {
    // Rounding up keeps a remainder such as 0.3 ms from becoming 0, which would make poll return
    // at once and the loop spin; 2.4 ms left becomes 3.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - VDNSExchangeClock::now()).count();
    if (left <= 0) {
      return VWait::kTimedOut;
    }
    pollfd watched{fd, events, 0};
    // poll takes an int timeout, so a far deadline is clamped to INT_MAX.
    const int ready = poll(&watched, 1, static_cast<int>(std::min<long long>(left, INT_MAX)));
    if (ready > 0) {
      return VWait::kReady;
    }
    // A poll that returns 0, or one interrupted by EINTR, loops back and recomputes the time left,
    // so the loop ends only on readiness, a real error or the deadline.
    if (ready < 0 && errno != EINTR) {
      return VWait::kFailed;
    }
  }
}

VDNSExchangeFailure WaitFailure(const char* what, VWait wait) {
  // errno must still be the one poll set, so this is called right after WaitFor with no other call
  // in between.
  return {what, wait == VWait::kTimedOut ? ETIMEDOUT : errno};
}

// Connects a non-blocking socket of `type` to `server`.
std::optional<VDNSExchangeFailure> Connect(VSocket& connection, int type, const VDNSServer& server,
                                           VDNSExchangeClock::time_point deadline) {
  const VSocketAddress to = VSocketAddress::From(server.address, server.port);
  // Non-blocking, so connect cannot block past the deadline; the socket is stored in the caller's
  // VSocket, which owns it from here on, even on failure.
  connection = VSocket(socket(to.family(), type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!connection) {
    return VDNSExchangeFailure{"socket", errno};
  }
  // A UDP connect only records the peer and returns 0 here; a TCP connect normally reports
  // EINPROGRESS.
  if (connect(connection.get(), to.get(), to.length) == 0) {
    return std::nullopt;
  }
  if (errno != EINPROGRESS) {
    return VDNSExchangeFailure{"connect", errno};
  }
  const VWait wait = WaitFor(connection.get(), POLLOUT, deadline);
  if (wait != VWait::kReady) {
    return WaitFailure("connect", wait);
  }
  int error = 0;
  socklen_t length = sizeof error;
  // A writable socket only means the connect attempt ended; SO_ERROR tells whether it succeeded.
  if (getsockopt(connection.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
    // When getsockopt itself fails, `error` is still 0, so its errno is reported instead.
    return VDNSExchangeFailure{"connect", error != 0 ? error : errno};
  }
  return std::nullopt;
}

std::optional<VDNSExchangeFailure> SendAll(int fd, std::span<const std::uint8_t> bytes,
                                           VDNSExchangeClock::time_point deadline) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL makes a peer that has closed yield EPIPE instead of raising SIGPIPE in the
    // process.
    const ssize_t sent = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent > 0) {
      bytes = bytes.subspan(static_cast<std::size_t>(sent));
      continue;
    }
    if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      return VDNSExchangeFailure{"send", errno};
    }
    const VWait wait = WaitFor(fd, POLLOUT, deadline);
    if (wait != VWait::kReady) {
      return WaitFailure("send", wait);
    }
  }
  return std::nullopt;
}

// Fills `bytes` whole; a connection that ends first is a failure.
std::optional<VDNSExchangeFailure> ReceiveAll(int fd, std::span<std::uint8_t> bytes,
                                              VDNSExchangeClock::time_point deadline) {
  while (!bytes.empty()) {
    const ssize_t got = recv(fd, bytes.data(), bytes.size(), 0);
    if (got > 0) {
      bytes = bytes.subspan(static_cast<std::size_t>(got));
      continue;
    }
    if (got == 0) {
      // An orderly close sets no errno, so 0 is reported.
      return VDNSExchangeFailure{"receive: connection closed early", 0};
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      return VDNSExchangeFailure{"receive", errno};
    }
    const VWait wait = WaitFor(fd, POLLIN, deadline);
    if (wait != VWait::kReady) {
      return WaitFailure("receive", wait);
    }
  }
  return std::nullopt;
}

VDNSExchangeResult Failed(VDNSExchangeFailure failure) {
  return {{}, failure};
}

}  // namespace

VDNSExchangeResult ExchangeDNSOverTCP(const VDNSServer& server,
                                      std::span<const std::uint8_t> message,
                                      VDNSExchangeClock::time_point deadline) {
  VSocket connection;
  if (std::optional<VDNSExchangeFailure> failure =
          Connect(connection, SOCK_STREAM, server, deadline)) {
    return Failed(*failure);
  }
  // Big-endian length: a 300-byte message gets the prefix 0x01 0x2C.
  std::vector<std::uint8_t> framed{static_cast<std::uint8_t>(message.size() >> 8),
                                   static_cast<std::uint8_t>(message.size() & 0xFF)};
  framed.insert(framed.end(), message.begin(), message.end());
  if (std::optional<VDNSExchangeFailure> failure = SendAll(connection.get(), framed, deadline)) {
    return Failed(*failure);
  }
  // The 2-byte prefix bounds the answer at 65535 bytes, the protocol's own limit.
  std::uint8_t prefix[kLengthPrefixSize];
  if (std::optional<VDNSExchangeFailure> failure = ReceiveAll(connection.get(), prefix, deadline)) {
    return Failed(*failure);
  }
  // Prefix 0x01 0x2C gives a 300-byte buffer; a zero prefix gives an empty answer, and ReceiveAll
  // returns at once.
  std::vector<std::uint8_t> answer((std::size_t{prefix[0]} << 8) | prefix[1]);
  if (std::optional<VDNSExchangeFailure> failure = ReceiveAll(connection.get(), answer, deadline)) {
    return Failed(*failure);
  }
  return {std::move(answer), std::nullopt};
}

VDNSExchangeResult ExchangeDNSOverUDP(const VDNSServer& server,
                                      std::span<const std::uint8_t> message,
                                      VDNSExchangeClock::time_point deadline) {
  VSocket connection;
  if (std::optional<VDNSExchangeFailure> failure =
          Connect(connection, SOCK_DGRAM, server, deadline)) {
    return Failed(*failure);
  }
  if (send(connection.get(), message.data(), message.size(), 0) < 0) {
    return Failed({"send", errno});
  }
  const std::optional<std::uint16_t> id = DNSMessageID(message);
  // One datagram can hold up to 65535 bytes, and recv drops whatever part of a datagram does not
  // fit, so the buffer is that large.
  std::vector<std::uint8_t> datagram(kDatagramMax);
  for (;;) {
    const VWait wait = WaitFor(connection.get(), POLLIN, deadline);
    if (wait != VWait::kReady) {
      return Failed(WaitFailure("receive", wait));
    }
    const ssize_t got = recv(connection.get(), datagram.data(), datagram.size(), 0);
    if (got < 0) {
      // Going back to WaitFor rechecks the deadline before the next read.
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
        continue;
      }
      return Failed({"receive", errno});
    }
    // Shrinking to the received length makes DNSMessageID read only this datagram's bytes.
    datagram.resize(static_cast<std::size_t>(got));
    if (DNSMessageID(datagram) == id) {
      return {std::move(datagram), std::nullopt};
    }
    datagram.resize(kDatagramMax);  // a stray datagram: wait on for the answer
  }
}
