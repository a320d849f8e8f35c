#include "net/VTCP.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "net/VSocketAddress.h"

namespace {

// Reads of early input before a refused connection is closed (each of up to 16 KB).
constexpr int kDrainReadsMax = 4;

bool SetBlocking(int fd, bool blocking) {
  int flags = fcntl(fd, F_GETFL, 0);
  if (flags < 0)
    return false;
  flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
  return fcntl(fd, F_SETFL, flags) == 0;
}

// `what` and the system's text for the current errno.
VStatus SystemError(const char* what) {
  return VStatus::Error(std::string(what) + ": " + std::strerror(errno));
}

// Waits until a non-blocking connect has finished; true when it succeeded.
bool FinishConnect(int fd, int timeOutInSeconds) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::seconds(timeOutInSeconds);
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0)
      return false;
    pollfd pfd{fd, POLLOUT, 0};
    const int ready = poll(&pfd, 1, static_cast<int>(left > INT_MAX ? INT_MAX : left));
    if (ready < 0 && errno == EINTR)
      continue;
    if (ready <= 0)
      return false;
    int error = 0;
    socklen_t length = sizeof(error);
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
      return false;
    return error == 0;
  }
}

}  // namespace

void InitTCP() {
  static std::once_flag once;
  // Writes use MSG_NOSIGNAL, but a peer reset must not end the process through any other
  // path either, so SIGPIPE is ignored process-wide.
  std::call_once(once, [] { signal(SIGPIPE, SIG_IGN); });
}

int ListenBacklogFor(std::int32_t channels, int systemMax) {
  return std::max(kListenBacklog, std::min(channels, std::max(systemMax, kListenBacklog)));
}

int SystemListenBacklogMax() {
  static const int cached = [] {
    int value = 0;
    if (FILE* file = std::fopen("/proc/sys/net/core/somaxconn", "re")) {
      if (std::fscanf(file, "%d", &value) != 1)
        value = 0;
      std::fclose(file);
    }
    return value > 0 ? value : SOMAXCONN;
  }();
  return cached;
}

VStatus CreateListenerSocket(VSocket& out, std::uint16_t port, const VIPAddress& address,
                             int backlog) {
  out.close();
  const VSocketAddress sa = VSocketAddress::From(address, port);
  VSocket sock(socket(sa.family(), SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP));
  if (!sock)
    return SystemError(tFailedToCreateSocket);
  const int on = 1;
  setsockopt(sock.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  if (address.isIPv6()) {
    const int v6Only = address.isUnspecified() ? 0 : 1;
    setsockopt(sock.get(), IPPROTO_IPV6, IPV6_V6ONLY, &v6Only, sizeof(v6Only));
  }
  if (bind(sock.get(), sa.get(), sa.length) != 0)
    return SystemError(tFailedToBindPort);
  if (listen(sock.get(), backlog) != 0)
    return SystemError(tListenCallFailed);
  out = std::move(sock);
  return VStatus::OK();
}

VStatus ConnectSocket(VSocket& out, const VIPAddress& address, std::uint16_t port,
                      int timeOutInSeconds) {
  out.close();
  const VSocketAddress sa = VSocketAddress::From(address, port);
  VSocket sock(socket(sa.family(), SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP));
  if (!sock)
    return VStatus::Error(tFailedToCreateSocket);
  if (!SetBlocking(sock.get(), false))
    return VStatus::Error(tFailedToConnect);
  if (connect(sock.get(), sa.get(), sa.length) != 0) {
    if (errno != EINPROGRESS || !FinishConnect(sock.get(), timeOutInSeconds)) {
      return VStatus::Error(tFailedToConnect);
    }
  }
  if (!SetBlocking(sock.get(), true))
    return VStatus::Error(tFailedToConnect);
  out = std::move(sock);
  return VStatus::OK();
}

void SendAndClose(VSocket& socket, std::string_view bytes) {
  if (!socket)
    return;
  // Closing with unread input resets the connection, and a reset may destroy the reply
  // before the peer reads it: whatever the peer sent already is read off first.
  char discard[16384];
  for (int reads = 0; reads < kDrainReadsMax; ++reads) {
    if (recv(socket.get(), discard, sizeof(discard), MSG_DONTWAIT) <= 0)
      break;
  }
  if (!bytes.empty()) {
    // MSG_DONTWAIT: what the send buffer cannot take now is dropped, never waited for.
    [[maybe_unused]] const ssize_t sent =
        send(socket.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  }
  socket.close();
}

void SetNoDelay(int socket) {
  const int noDelay = 1;
  setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
}

std::uint16_t GetSocketPortNumber(int socket) {
  const std::optional<VAddressAndPort> local = GetLocalEnd(socket);
  return local ? local->port : 0;
}
