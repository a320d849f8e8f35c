// The PROXY protocol header of a connection from a trusted proxy: read before anything else
// on the session's own thread, so a slow or silent proxy holds one channel, never the acceptor.

#include "net/VStream.h"

#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

#include "net/VProxyHeader.h"

namespace {

// Milliseconds left until `deadline` for poll(), at least 0.
int MillisecondsLeft(VStream::Deadline deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
  if (left <= 0) {
    return 0;
  }
  return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

// Receives exactly `size` bytes that are known to be waiting (they were peeked); false on a
// failure, which leaves the stream unusable anyway.
bool TakeBytes(int socket, char* into, std::size_t size) {
  while (size > 0) {
    const ssize_t got = recv(socket, into, size, 0);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      return false;
    }
    into += got;
    size -= static_cast<std::size_t>(got);
  }
  return true;
}

}  // namespace

bool VStream::readProxyHeader(std::chrono::milliseconds timeOut) {
  const Deadline deadline = std::chrono::steady_clock::now() + timeOut;
  const std::string proxy = remoteHostName_;
  // Bytes are peeked first and taken only as far as they belong to the header, so the
  // session (or its TLS handshake) finds its own first bytes still in the socket.
  std::string taken;  // header bytes already received
  std::array<char, VProxyHeader::kMaxLength> peeked{};
  for (;;) {
    pollfd pfd{ioSocket_.get(), POLLIN, 0};
    const int ready = poll(&pfd, 1, MillisecondsLeft(deadline));
    if (abortRequested()) {
      return false;
    }
    if (ready < 0 && errno == EINTR) {
      continue;
    }
    if (ready == 0) {
      log(kLogProblems,
          "connection from proxy %s closed: no complete PROXY protocol header "
          "within the time-out (%d bytes)",
          proxy, static_cast<int>(taken.size()));
      return false;
    }
    const ssize_t got =
        ready < 0 ? -1
                  : recv(ioSocket_.get(), peeked.data(), peeked.size() - taken.size(), MSG_PEEK);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) {
      continue;
    }
    if (got <= 0) {
      log(kLogProblems,
          "connection from proxy %s closed: %s before the PROXY protocol header "
          "was complete (%d bytes)",
          proxy, got == 0 ? "the peer closed" : std::strerror(errno),
          static_cast<int>(taken.size()));
      return false;
    }
    const std::size_t before = taken.size();
    taken.append(peeked.data(), static_cast<std::size_t>(got));
    const VProxyHeader header = VProxyHeader::Parse(taken);
    if (header.result == VProxyHeader::Result::kMalformed) {
      log(kLogProblems, "connection from proxy %s closed: PROXY protocol header refused: %s", proxy,
          header.reason);
      return false;
    }
    // Everything peeked belongs to the header while it is incomplete; once it is complete,
    // only the rest of the header is taken.
    const std::size_t take = header.complete() ? header.length - before : taken.size() - before;
    taken.resize(before + take);
    if (!TakeBytes(ioSocket_.get(), taken.data() + before, take)) {
      log(kLogProblems, "connection from proxy %s closed while reading the PROXY protocol header",
          proxy);
      return false;
    }
    if (!header.complete()) {
      continue;
    }
    if (header.result == VProxyHeader::Result::kLocal) {
      log(kLogLowLevel, "PROXY protocol v%d: the proxy's own connection", header.version);
      return true;
    }
    setClientEnd(header.source);
    log(kLogLowLevel, "PROXY protocol v%d: client %s through proxy %s", header.version,
        header.source.address.withPort(header.source.port), proxy);
    return true;
  }
}

void VStream::setClientEnd(const VAddressAndPort& client) {
  remoteAddress_ = client.address;
  remotePort_ = client.port;
  remoteHostName_ = client.address.literal();
}
