// The resolver's second try over TCP, for answers that came over UDP with TC set: one fresh
// connection per query to the server that sent the truncated answer, messages framed by a
// 2-byte length (RFC 7766 8). It runs in the looking-up thread, so a slow TCP server holds up
// that lookup only, never the receiver; the whole exchange gets one attempt's time-out.

#include "dns/VDNR.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <climits>

#include "dns/VDNR_private.h"
#include "net/VSocketAddress.h"

namespace {

constexpr std::size_t kLengthPrefixSize = 2;

enum class VWait { kReady, kTimedOut, kFailed };

// Waits until `fd` is ready for `events` or `deadline` passes.
VWait WaitFor(int fd, short events, VDNRClock::time_point deadline) {
  for (;;) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - VDNRClock::now()).count();
    if (left <= 0) {
      return VWait::kTimedOut;
    }
    pollfd watched{fd, events, 0};
    const int ready = poll(&watched, 1, static_cast<int>(std::min<long long>(left, INT_MAX)));
    if (ready > 0) {
      return VWait::kReady;
    }
    if (ready < 0 && errno != EINTR) {
      return VWait::kFailed;
    }
  }
}

// What ended an exchange early, for the log line and the lookup's error.
struct VTCPFailure {
  const char* what;
  int error;
};

// Connects a non-blocking socket to `server`; the socket is closed on failure.
std::optional<VTCPFailure> Connect(VSocket& connection, const VDNSServer& server,
                                   VDNRClock::time_point deadline) {
  const VSocketAddress to = VSocketAddress::From(server.address, server.port);
  connection = VSocket(socket(to.family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!connection) {
    return VTCPFailure{"socket", errno};
  }
  if (connect(connection.get(), to.get(), to.length) == 0) {
    return std::nullopt;
  }
  if (errno != EINPROGRESS) {
    return VTCPFailure{"connect", errno};
  }
  const VWait wait = WaitFor(connection.get(), POLLOUT, deadline);
  if (wait != VWait::kReady) {
    return VTCPFailure{"connect", wait == VWait::kTimedOut ? ETIMEDOUT : errno};
  }
  int error = 0;
  socklen_t length = sizeof error;
  if (getsockopt(connection.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
    return VTCPFailure{"connect", error != 0 ? error : errno};
  }
  return std::nullopt;
}

std::optional<VTCPFailure> SendAll(int fd, std::span<const std::uint8_t> bytes,
                                   VDNRClock::time_point deadline) {
  while (!bytes.empty()) {
    const ssize_t sent = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent > 0) {
      bytes = bytes.subspan(static_cast<std::size_t>(sent));
      continue;
    }
    if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      return VTCPFailure{"send", errno};
    }
    const VWait wait = WaitFor(fd, POLLOUT, deadline);
    if (wait != VWait::kReady) {
      return VTCPFailure{"send", wait == VWait::kTimedOut ? ETIMEDOUT : errno};
    }
  }
  return std::nullopt;
}

// Fills `bytes` whole; a connection that ends first is a failure.
std::optional<VTCPFailure> ReceiveAll(int fd, std::span<std::uint8_t> bytes,
                                      VDNRClock::time_point deadline) {
  while (!bytes.empty()) {
    const ssize_t got = recv(fd, bytes.data(), bytes.size(), 0);
    if (got > 0) {
      bytes = bytes.subspan(static_cast<std::size_t>(got));
      continue;
    }
    if (got == 0) {
      return VTCPFailure{"receive: connection closed early", 0};
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      return VTCPFailure{"receive", errno};
    }
    const VWait wait = WaitFor(fd, POLLIN, deadline);
    if (wait != VWait::kReady) {
      return VTCPFailure{"receive", wait == VWait::kTimedOut ? ETIMEDOUT : errno};
    }
  }
  return std::nullopt;
}

}  // namespace

VStatus VDNR::askOverTCP(const Request& request, std::vector<std::uint8_t>& response) {
  const VDNRClock::time_point deadline = VDNRClock::now() + attemptTimeout();
  const VDNSServer& server = request.answeredBy;
  const auto failed = [&request, &server](const VTCPFailure& failure) {
    DNRLog(kLogProblems, request.theID, request.pSourceName, "TCP to DNS %s: %s. Errno=%d",
           DNSServerLogName(server), failure.what, failure.error);
    return VStatus::Error(failure.error == ETIMEDOUT ? "DNS transaction timeout"
                                                     : "Truncated DNS response");
  };
  VSocket connection;
  if (std::optional<VTCPFailure> failure = Connect(connection, server, deadline)) {
    return failed(*failure);
  }
  // The query keeps its identifier: only this connection can carry the answer.
  std::vector<std::uint8_t> framed{static_cast<std::uint8_t>(request.query.size() >> 8),
                                   static_cast<std::uint8_t>(request.query.size() & 0xFF)};
  framed.insert(framed.end(), request.query.begin(), request.query.end());
  if (std::optional<VTCPFailure> failure = SendAll(connection.get(), framed, deadline)) {
    return failed(*failure);
  }
  // The 2-byte prefix bounds the answer at 65535 bytes, the protocol's own limit.
  std::uint8_t prefix[kLengthPrefixSize];
  if (std::optional<VTCPFailure> failure = ReceiveAll(connection.get(), prefix, deadline)) {
    return failed(*failure);
  }
  const std::size_t length = (std::size_t{prefix[0]} << 8) | prefix[1];
  if (length < kDNSHeaderSize) {
    DNRLog(kLogProblems, request.theID, request.pSourceName,
           "TCP answer of %d bytes from DNS %s discarded", length, DNSServerLogName(server));
    return VStatus::Error("Bad DNS response");
  }
  std::vector<std::uint8_t> answer(length);
  if (std::optional<VTCPFailure> failure = ReceiveAll(connection.get(), answer, deadline)) {
    return failed(*failure);
  }
  if (!DNSResponseMatchesQuery(answer, request.query)) {
    DNRLog(kLogProblems, request.theID, request.pSourceName,
           "TCP answer from DNS %s not matching the query discarded", DNSServerLogName(server));
    return VStatus::Error("Bad DNS response");
  }
  DNRLog(kLogAllInfo, request.theID, request.pSourceName, "got %d bytes over TCP:%P", answer.size(),
         VLogBytes{answer.data(), answer.size()});
  response = std::move(answer);
  return VStatus::OK();
}
