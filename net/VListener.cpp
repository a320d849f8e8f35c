#include "net/VListener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <exception>
#include <mutex>
#include <string>
#include <utility>

#include "core/VLog.h"
#include "net/VSocketAddress.h"
#include "net/VTCP.h"

namespace {

std::mutex channelSumLock;        // a leaf lock
std::int64_t channelSum = 0;      // guarded by channelSumLock
std::int64_t lastWarnedNeed = 0;  // guarded by channelSumLock
bool checkingOpenFiles = false;   // guarded by channelSumLock; set once the ports are up

std::int64_t CurrentOpenFilesLimit() {
  rlimit limits{};
  if (::getrlimit(RLIMIT_NOFILE, &limits) != 0 || limits.rlim_cur == RLIM_INFINITY)
    return INT64_MAX;
  return static_cast<std::int64_t>(limits.rlim_cur);
}

// Reads a settings text into `out`: empty is the default (no address). False when malformed.
bool ParseBindAddress(const std::string& text, std::optional<VIPAddress>& out) {
  if (text.empty()) {
    out.reset();
    return true;
  }
  out = VIPAddress::Parse(text);
  return out.has_value();
}

// How a listener on `address` names itself in log lines: "0.0.0.0:25", "[::]:25".
std::string Where(const VIPAddress& address, std::uint16_t port) {
  return address.withPort(port);
}

// Whether a failure to open the default "::" socket means the system has no IPv6, so that
// the IPv4 socket is the default's own; a port in use or refused is no such sign.
bool LacksIPv6(const VStatus& status) {
  const std::string& text = status.text();
  return text.starts_with(tFailedToCreateSocket) ||
         text.find(std::strerror(EADDRNOTAVAIL)) != std::string::npos;
}

// accept() failures that cost only the connection in hand: it went away, or the network
// failed it (Linux passes such errors on from accept()). The next one is served.
bool LostOneConnection(int error) {
  switch (error) {
    case EINTR:
    case EAGAIN:
    case ECONNABORTED:
    case EPROTO:
    case EPERM:
    case ENETDOWN:
    case ENETUNREACH:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case ENONET:
    case EOPNOTSUPP:
      return true;
    default:
      return false;
  }
}

// accept() failures for want of descriptors or memory: the listening socket is sound, and
// the connections waiting stay queued on it until some are free.
bool LacksResources(int error) {
  return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

}  // namespace

namespace {
std::atomic<VTrustCheck> theTrustCheck{nullptr};
}  // namespace

void SetTrustedAddressCheck(VTrustCheck check) {
  theTrustCheck.store(check);
}

bool IsExemptFromAddressLimit(const VIPAddress& address) {
  // The IP lists count only 127.0.0.1, ::1 and the interfaces' own addresses as this
  // machine, but the whole 127/8 block never leaves it either.
  if (address.isLoopback())
    return true;
  const VTrustCheck isTrusted = theTrustCheck.load();
  return isTrusted != nullptr && isTrusted(address);
}

VListener::VListener(VModule* module, std::uint16_t portNumber, VStreamFactory factory,
                     VBusyReply busyReply)
    : theModule_(module),
      dispatcher_(std::make_unique<VStreamDispatch>(module, std::move(factory))),
      busyReply_(std::move(busyReply)),
      defaultPort_(portNumber),
      portNumber_(portNumber),
      changablePort_(portNumber == 0) {
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pair) == 0) {
    wakeRead_ = VSocket(pair[0]);
    wakeWrite_ = VSocket(pair[1]);
  }
}

VListener::~VListener() {
  close();
  log(4, "listener deallocated");
}

// ---- Settings -----------------------------------------------------------------------------

bool VListener::setSettings(const VSettings* settings) {
  std::int32_t limit = maxStreams();
  std::int32_t perAddress = maxChannelsPerAddress();
  std::int32_t port = portNumber();
  std::optional<VIPAddress> bindAddress = address();
  std::vector<VIPNetwork> proxies;
  std::int32_t proxyTimeOut = kDefaultProxyTimeOut;
  if (settings != nullptr) {
    if (!ReadProxySettings(*settings, proxies, proxyTimeOut))
      return false;
    if (!settings->getInt(limit, ruleMaxInputChannels))
      return false;
    if (!settings->getInt(perAddress, ruleMaxChannelsPerAddress))
      return false;
    if (!settings->getInt(port, rulePortNumber))
      return false;
    if (settings->contains(keyAddress)) {
      std::string text;
      if (!settings->getString(text, ruleAddress))
        return false;
      if (!ParseBindAddress(text, bindAddress))
        return false;
    }
  }
  maxChannelsPerAddress_.store(perAddress, std::memory_order_release);
  setProxyProtocol(std::move(proxies), proxyTimeOut);
  return applyNewSettings(static_cast<std::uint16_t>(port), limit, bindAddress);
}

bool VListener::setSettings(std::uint16_t port, std::int32_t maxStreams) {
  {
    std::lock_guard<VLock> guard(mainLock_);
    if (changablePort_ && defaultPort_ == 0)
      defaultPort_ = port;
  }
  maxChannelsPerAddress_.store(kDefaultChannelsPerAddress, std::memory_order_release);
  setProxyProtocol({}, kDefaultProxyTimeOut);
  return applyNewSettings(port, maxStreams, address());
}

VSettings VListener::getSettings() const {
  VSettings settings;
  settings.addInt(maxStreams(), keyMaxInputChannels);
  settings.addInt(maxChannelsPerAddress(), keyMaxChannelsPerAddress);
  addProxySettings(settings);
  std::lock_guard<VLock> guard(mainLock_);
  // A fixed default stays out of the file, so the file works both with and without the
  // right to use system ports.
  if (changablePort_ || portNumber_ != defaultPort_)
    settings.addInt(portNumber_, keyPortNumber);
  if (address_)
    settings.addString(address_->text(), keyAddress);
  return settings;
}

std::uint16_t VListener::portNumber() const {
  std::lock_guard<VLock> guard(mainLock_);
  return portNumber_;
}

std::optional<VIPAddress> VListener::address() const {
  std::lock_guard<VLock> guard(mainLock_);
  return address_;
}

bool VListener::applyNewSettings(std::uint16_t port, std::int32_t maxStreams,
                                 std::optional<VIPAddress> address) {
  std::lock_guard<VLock> guard(mainLock_);
  if (closed_)
    return true;
  if (port == 0)
    port = portNumber_;
  if ((port != portNumber_ || address != address_) && acceptorThread_.joinable()) {
    stopAcceptorLocked();  // sessions already open go on
  }
  portNumber_ = port;
  address_ = address;
  dispatcher_->setMaxStreams(maxStreams);
  countChannelsLocked(maxStreams);
  const int backlog = ListenBacklogFor(maxStreams, SystemListenBacklogMax());
  if (backlog_.exchange(backlog, std::memory_order_acq_rel) != backlog)
    wakeAcceptor();  // an open port takes the new backlog at once
  if (maxStreams > 0 && portNumber_ != 0 && !acceptorThread_.joinable()) {
    stopFlag_.store(false, std::memory_order_release);
    try {
      acceptorThread_ = std::thread(&VListener::runAcceptor, this, portNumber_, address_);
    } catch (const std::exception&) {
      log(1, "failed to start listener on %s: %s",
          Where(address_.value_or(VIPAddress::AnyIPv6()), portNumber_), "no thread");
    }
  } else if (maxStreams == 0 && acceptorThread_.joinable()) {
    stopAcceptorLocked();
  }
  return true;
}

std::int64_t VListener::OpenFilesReserve(std::int64_t limit) {
  return std::min(kOpenFilesMargin, limit / 4);
}

std::int64_t VListener::OpenFilesNeeded() {
  std::lock_guard<std::mutex> guard(channelSumLock);
  return channelSum + kOpenFilesMargin;
}

std::string VListener::OpenFilesWarning(std::int64_t limit, std::int64_t needed) {
  if (limit >= needed)
    return {};
  return "the open files limit (" + std::to_string(limit) + ") is below the " +
         std::to_string(needed) + " the ports' MaxInputChannels need (" +
         std::to_string(needed - kOpenFilesMargin) + " channels and " +
         std::to_string(kOpenFilesMargin) +
         " for files): connections past it are refused; raise LimitNOFILE";
}

void VListener::CheckOpenFilesLimit() {
  std::int64_t needed = 0;
  {
    std::lock_guard<std::mutex> guard(channelSumLock);
    checkingOpenFiles = true;
    needed = channelSum + kOpenFilesMargin;
    lastWarnedNeed = needed;
  }
  const std::string warning = OpenFilesWarning(CurrentOpenFilesLimit(), needed);
  if (!warning.empty())
    ServerLog(1, "%s", warning);
}

void VListener::countChannelsLocked(std::int32_t channels) {
  std::int64_t needed = 0;
  {
    std::lock_guard<std::mutex> guard(channelSumLock);
    channelSum += channels - countedChannels_;
    countedChannels_ = channels;
    needed = channelSum + kOpenFilesMargin;
    // Said once at start for every port together, then once for each new high: a
    // settings page saved twice does not repeat it.
    if (!checkingOpenFiles || channels == 0 || needed <= lastWarnedNeed)
      return;
    lastWarnedNeed = needed;
  }
  const std::string warning = OpenFilesWarning(CurrentOpenFilesLimit(), needed);
  if (!warning.empty())
    ServerLog(1, "%s", warning);
}

// ---- Stopping -----------------------------------------------------------------------------

bool VListener::isAccepting() const {
  std::lock_guard<VLock> guard(mainLock_);
  return acceptorThread_.joinable();
}

void VListener::stopAcceptor() {
  std::lock_guard<VLock> guard(mainLock_);
  stopAcceptorLocked();
}

// Called with mainLock_ held.
void VListener::stopAcceptorLocked() {
  if (!acceptorThread_.joinable())
    return;
  stopFlag_.store(true, std::memory_order_release);
  wakeAcceptor();
  acceptorThread_.join();
  drainWakePipe();
  stopFlag_.store(false, std::memory_order_release);
}

void VListener::close() {
  {
    std::lock_guard<VLock> guard(mainLock_);
    if (closed_)
      return;
    stopAcceptorLocked();
    closed_ = true;
    countChannelsLocked(0);
  }
  dispatcher_->close();
}

void VListener::wakeAcceptor() {
  const char byte = 1;
  if (wakeWrite_) {
    [[maybe_unused]] const ssize_t ignored = send(wakeWrite_.get(), &byte, 1, MSG_NOSIGNAL);
  }
}

void VListener::drainWakePipe() {
  char bytes[16];
  while (wakeRead_ && recv(wakeRead_.get(), bytes, sizeof(bytes), 0) > 0) {
  }
}

// ---- Acceptor thread ----------------------------------------------------------------------

// Sleeps up to `delay`; true when the listener was told to stop meanwhile.
bool VListener::waitForStop(std::chrono::milliseconds delay) {
  const auto count = delay.count();
  pollfd pfd{wakeRead_.get(), POLLIN, 0};
  if (!stopFlag_.load(std::memory_order_acquire)) {
    poll(&pfd, 1, count > INT_MAX ? INT_MAX : static_cast<int>(count));
  }
  return stopFlag_.load(std::memory_order_acquire);
}

void VListener::runAcceptor(std::uint16_t port, std::optional<VIPAddress> address) {
  while (!stopFlag_.load(std::memory_order_acquire)) {
    bool listened = false;
    try {
      listened = listenOn(port, address);
    } catch (const std::exception& exception) {
      // Nothing may leave the thread; a fault between two connections only costs a wait.
      listening_.store(false, std::memory_order_release);
      log(1, "exception raised in the listener thread: %s", exception.what());
    } catch (...) {
      listening_.store(false, std::memory_order_release);
      log(1, "exception raised in the listener thread");
    }
    if (!listened && waitForStop(bindRetryDelay_))
      break;
  }
  log(4, "listener thread finished");
}

bool VListener::listenOn(std::uint16_t port, std::optional<VIPAddress> address) {
  VSocket listenSocket;
  // The default is "::" (both families on one socket), or 0.0.0.0 without IPv6.
  VIPAddress bound = address.value_or(VIPAddress::AnyIPv6());
  const int backlog = backlog_.load(std::memory_order_acquire);
  VStatus status = CreateListenerSocket(listenSocket, port, bound, backlog);
  if (!address && !status.ok() && LacksIPv6(status)) {
    log(4, "no IPv6 on %s (%s): listening on IPv4 only", Where(bound, port), status.text());
    bound = VIPAddress();
    status = CreateListenerSocket(listenSocket, port, bound, backlog);
  }
  const std::string where = Where(bound, port);
  if (!status.ok()) {
    bindFailures_.fetch_add(1, std::memory_order_acq_rel);
    log(1, "failed to start listener on %s: %s", where, status.text());
    return false;
  }
  // Non-blocking, so a connection reset between poll() and accept() cannot block us.
  fcntl(listenSocket.get(), F_SETFL, fcntl(listenSocket.get(), F_GETFL, 0) | O_NONBLOCK);
  log(4, "accepting connections on %s", where);
  listening_.store(true, std::memory_order_release);
  listenedBacklog_ = backlog;
  acceptPause_ = std::chrono::milliseconds(0);
  reserveReached_ = false;
  acceptConnections(listenSocket.get(), where);
  listening_.store(false, std::memory_order_release);
  listenSocket.close();
  log(4, "listener closed on %s", where);
  return true;
}

void VListener::acceptConnections(int listenSocket, const std::string& where) {
  for (;;) {
    pollfd fds[2] = {{listenSocket, POLLIN, 0}, {wakeRead_.get(), POLLIN, 0}};
    const int ready = poll(fds, 2, -1);
    if (ready < 0 && errno == EINTR)
      continue;
    if (stopFlag_.load(std::memory_order_acquire))
      return;
    if (ready < 0) {
      log(3, "listener aborted on %s: the 'poll' call failed: %s", where, std::strerror(errno));
      return;
    }
    if ((fds[1].revents & POLLIN) != 0) {  // the channel limit changed, or a stop
      drainWakePipe();
      // The drain may have taken the byte of a stop that came after the check above; its
      // flag was set before the byte was written.
      if (stopFlag_.load(std::memory_order_acquire))
        return;
      updateBacklog(listenSocket, listenedBacklog_, where);
    }
    if ((fds[0].revents & POLLIN) == 0)
      continue;
    VAccepted accepted = VAccepted::kNext;
    try {
      accepted = acceptConnection(listenSocket, where);
    } catch (const std::exception& exception) {
      // Out of memory, say: this connection is lost (its socket closed), the next is served.
      log(1, "exception raised in the listener thread: %s", exception.what());
    } catch (...) {
      log(1, "exception raised in the listener thread");
    }
    if (accepted == VAccepted::kReopen)
      return;
    // The waiting connections stay queued meanwhile; a stop still ends the wait at once.
    if (accepted == VAccepted::kPause && waitForStop(acceptPause_))
      return;
  }
}

void VListener::updateBacklog(int listenSocket, int& current, const std::string& where) {
  const int wanted = backlog_.load(std::memory_order_acquire);
  if (wanted == current)
    return;
  // listen() on a listening socket only changes its backlog; waiting connections stay.
  if (listen(listenSocket, wanted) == 0) {
    log(4, "listen backlog on %s is now %d", where, wanted);
    current = wanted;
  }
}

VListener::VAccepted VListener::acceptConnection(int listenSocket, const std::string& where) {
  sockaddr_storage peer{};
  socklen_t length = sizeof(peer);
  const int client =
      accept4(listenSocket, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
  if (client < 0) {
    const int error = errno;
    // A connection that went away before we took it is no reason to reopen the port, nor is
    // a want of descriptors: closed, the port would lose the connections waiting on it and
    // could be taken by another program.
    if (LostOneConnection(error))
      return VAccepted::kNext;
    if (LacksResources(error)) {
      acceptStarved(where, error);
      return VAccepted::kPause;
    }
    log(3, "listener aborted on %s: the 'accept' call failed: %s", where, std::strerror(error));
    return VAccepted::kReopen;
  }
  VSocket connection(client);
  if (acceptPause_.count() > 0) {
    acceptPause_ = std::chrono::milliseconds(0);
    log(2, "accepting connections on %s again", where);
  }
  const std::optional<VAddressAndPort> end =
      ReadSocketAddress(reinterpret_cast<const sockaddr*>(&peer), length);
  const VIPAddress remote = end ? end->address : VIPAddress();
  log(5, "Connection request from %i, socket=%d", remote.text(), client);
  if (!admitsProxyPeer(remote)) {
    // Only a trusted proxy may say who the client is; anyone else would pick an address.
    log(3, "connection from %i closed: not a trusted proxy of this port (ProxyProtocol)",
        remote.text());
    return VAccepted::kNext;
  }
  if (takesReservedDescriptor(client, remote, where)) {
    turnAway(connection, VAdmission::kAllChannelsBusy);
    return VAccepted::kNext;
  }
  const VAdmission admission =
      dispatcher_->admitConnection(std::move(connection), remote, addressLimitFor(remote));
  switch (admission) {
    case VAdmission::kAdmitted:
      return VAccepted::kNext;
    case VAdmission::kAddressBusy:
      log(3, "too many connections from %i, rejecting connection", remote.text());
      break;
    case VAdmission::kAllChannelsBusy:
      log(3, "too many streams open, rejecting connection");
      break;
    case VAdmission::kRefused:
      break;  // closing, or no thread: the dispatcher has said why
  }
  turnAway(connection, admission);
  return VAccepted::kNext;
}

void VListener::acceptStarved(const std::string& where, int error) {
  acceptFailures_.fetch_add(1, std::memory_order_acq_rel);
  if (acceptPause_.count() > 0) {
    acceptPause_ = std::min<std::chrono::milliseconds>(2 * acceptPause_, kAcceptPauseLongest);
    return;
  }
  acceptPause_ = kAcceptPauseFirst;
  log(1, "cannot accept connections on %s for now: %s; they wait until some close", where,
      std::strerror(error));
}

bool VListener::takesReservedDescriptor(int descriptor, const VIPAddress& remote,
                                        const std::string& where) {
  const std::int64_t limit = CurrentOpenFilesLimit();
  const std::int64_t reserve = OpenFilesReserve(limit);
  const bool reserved = descriptor >= limit - reserve;
  // The episode ends only once descriptors are clear of the reserve by a quarter of it: a
  // file the server closes for a moment frees one just below it, and each such moment would
  // otherwise log a new episode.
  const bool clear = descriptor < limit - reserve - std::max<std::int64_t>(1, reserve / 4);
  if (reserved && !reserveReached_) {
    log(1,
        "open files limit nearly reached on %s (descriptor %d of %d): connections are "
        "turned away until some close",
        where, descriptor, limit);
    reserveReached_ = true;
  } else if (clear && reserveReached_) {
    log(2, "connections on %s are admitted again", where);
    reserveReached_ = false;
  }
  if (reserved)
    log(4, "connection from %i turned away: too few open files left", remote.text());
  return reserved;
}

std::int32_t VListener::effectiveChannelsPerAddress() const {
  const std::int32_t limit = maxChannelsPerAddress();
  const std::int32_t divisor = addressShare_.load(std::memory_order_acquire);
  if (limit == 0 || divisor <= 0)
    return limit;
  return std::min(limit, std::max<std::int32_t>(1, maxStreams() / divisor));
}

std::int32_t VListener::addressLimitFor(const VIPAddress& remote) const {
  // Behind a balancer every connection comes from it: its clients are not counted here.
  if ((isExempt_ && isExempt_(remote)) || dispatcher_->proxyHeaderTimeOut().count() > 0)
    return 0;
  return effectiveChannelsPerAddress();
}

void VListener::turnAway(VSocket& connection, VAdmission reason) {
  // A session that could not be started is as busy as a full listener to the client.
  const VAdmission told =
      reason == VAdmission::kAddressBusy ? reason : VAdmission::kAllChannelsBusy;
  SendAndClose(connection, busyReply_ ? busyReply_(told) : std::string());
}
