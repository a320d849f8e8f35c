/*
 * Runs the server's end of the control socket on one thread. Start binds the socket privately and
 * launches serve, which waits on the listener and the stop pipe and handles each accepted client
 * in turn through serveClient. serveClient checks the peer's user, calls readRequest, calls the
 * handler, then writes the encoded reply with SendAll. serve and readRequest both watch the stop
 * pipe, so the single byte the destructor writes ends whichever wait is running before the thread
 * is joined. Reading a request and sending a reply each run under their own deadline.
 */
#include "admin/VControlServer.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "core/VLog.h"
#include "core/VServer.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kReadChunk = 4096;

bool FitsSocketAddress(const std::string& path) {
  // Strictly less, so the zeroed address keeps a terminating NUL after the path.
  return path.size() < sizeof(sockaddr_un{}.sun_path);
}

sockaddr_un SocketAddress(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  return address;
}

// A listening socket bound at `path` with mode 0600: bound inside a new private folder, its
// mode set, then renamed to `path` (replacing whatever socket was there). Logs and returns an
// empty descriptor on failure.
VFileDescriptor ListenPrivately(const std::string& path) {
  // mkdtemp replaces the six X's in place, so folder then names the folder it made.
  std::string folder = path + ".XXXXXX";
  if (mkdtemp(folder.data()) == nullptr) {
    ServerLog(kLogCrashesOnly, "control: cannot make a folder for the socket: %s",
              std::strerror(errno));
    return {};
  }
  const std::string bound = folder + "/s";
  VFileDescriptor listener(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const sockaddr_un address = SocketAddress(bound);
  // The steps short-circuit in order, so the socket gets its name at path only after chmod has set
  // 0600.
  bool ready =
      listener.valid() && FitsSocketAddress(bound) &&
      bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
      chmod(bound.c_str(), S_IRUSR | S_IWUSR) == 0 && listen(listener.get(), 8) == 0 &&
      rename(bound.c_str(), path.c_str()) == 0;
  // errno is saved before unlink and rmdir can overwrite it.
  const int error = errno;
  (void)unlink(bound.c_str());  // only when the rename did not happen
  (void)rmdir(folder.c_str());
  if (!ready) {
    ServerLog(kLogCrashesOnly, "control: cannot listen on %s: %s", path,
              FitsSocketAddress(bound) ? std::strerror(error) : "the path is too long");
    return {};
  }
  return listener;
}

// Clamped to 0 so that, once the deadline has passed, poll returns at once and the caller gives
// up.
int MillisecondsUntil(Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Sends all of `bytes`; false when the client is gone or does not take them all within the
// deadline (a client that reads a byte now and then must not hold the thread either).
bool SendAll(int fd, std::string_view bytes) {
  const Clock::time_point deadline =
      Clock::now() + std::chrono::milliseconds(VControlServer::kWriteDeadlineMs);
  while (!bytes.empty()) {
    // Waits for room within what is left of the one deadline, so the total time for the whole
    // reply is bounded, not each single send.
    pollfd entry{fd, POLLOUT, 0};
    if (poll(&entry, 1, MillisecondsUntil(deadline)) <= 0) {
      return false;
    }
    // MSG_NOSIGNAL makes a vanished client an error return instead of SIGPIPE; MSG_DONTWAIT keeps
    // the send from blocking past the poll.
    const ssize_t sent = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0 && (errno == EAGAIN || errno == EINTR)) {
      continue;
    }
    if (sent <= 0) {
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

// The arguments as one log text, control characters shown as '?'.
std::string LogText(const std::vector<std::string>& arguments) {
  std::string text;
  for (const std::string& argument : arguments) {
    // Joins the arguments with single spaces: {"queue", "x"} becomes "queue x".
    text += (text.empty() ? "" : " ") + argument;
  }
  for (char& c : text) {
    // Replacing control bytes, such as a newline inside an argument, keeps one request on one log
    // line.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
      c = '?';
    }
  }
  return text;
}

}  // namespace

std::unique_ptr<VControlServer> VControlServer::Start(const std::string& directory,
                                                      Handler handler) {
  const std::string path = JoinPath(directory, VControlProtocol::tSocketName);
  VFileDescriptor listener = ListenPrivately(path);
  if (!listener) {
    return nullptr;
  }
  std::unique_ptr<VControlServer> server(
      new VControlServer(std::move(listener), path, std::move(handler)));
  // The stop pipe is needed to end the thread, so the thread is only started once the pipe exists.
  if (!server->stopRead_) {
    ServerLog(kLogCrashesOnly, "control: cannot make the stop pipe: %s", std::strerror(errno));
    return nullptr;  // the destructor removes the socket
  }
  // The raw pointer stays valid because the destructor joins the thread before the object goes.
  server->thread_ = std::thread([raw = server.get()] { raw->serve(); });
  ServerLog(kLogMajor, "control: listening on %s", path);
  return server;
}

VControlServer::VControlServer(VFileDescriptor listener, std::string socketPath, Handler handler)
    : listener_(std::move(listener)),
      socketPath_(std::move(socketPath)),
      handler_(std::move(handler)) {
  int fds[2] = {-1, -1};
  // On failure stopRead_ stays empty, which Start checks. Non-blocking ends keep the destructor's
  // write from waiting.
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
    stopRead_.reset(fds[0]);
    stopWrite_.reset(fds[1]);
  }
}

VControlServer::~VControlServer() {
  // The thread is not joinable when Start failed before launching it; then only the socket is
  // removed.
  if (thread_.joinable()) {
    const char byte = 0;
    // One byte makes the stop end readable, which wakes the poll in serve or readRequest.
    [[maybe_unused]] const ssize_t written = write(stopWrite_.get(), &byte, 1);
    thread_.join();
  }
  (void)unlink(socketPath_.c_str());
}

void VControlServer::serve() {
  while (true) {
    pollfd entries[2] = {{listener_.get(), POLLIN, 0}, {stopRead_.get(), POLLIN, 0}};
    // Waits without a timeout: only a client or the stop byte wakes the thread.
    if (poll(entries, 2, -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      ServerLog(kLogCrashesOnly, "control: poll failed: %s", std::strerror(errno));
      return;
    }
    // Stop is checked before accept, so clients still waiting are left unserved once stop is
    // asked.
    if (entries[1].revents != 0) {
      return;
    }
    VFileDescriptor client(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    // A failed accept is skipped, and the loop waits again.
    if (client) {
      serveClient(std::move(client));
    }
  }
}

void VControlServer::serveClient(VFileDescriptor client) {
  ucred peer{};
  socklen_t size = sizeof peer;
  // SO_PEERCRED gives the user of the connecting process. Any other user gets exit code 1 and no
  // request is read.
  if (getsockopt(client.get(), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 ||
      peer.uid != geteuid()) {
    ServerLog(kLogProblems, "control: refused a client of uid %d (pid %d): not the server's user",
              static_cast<int>(peer.uid), static_cast<int>(peer.pid));
    (void)SendAll(client.get(), VControlProtocol::EncodeReply(
                                    {1, "",
                                     "zelmora-admin: the server takes commands from its own user "
                                     "only; run the command as that user\n"}));
    return;
  }
  VControlRequest request;
  if (!readRequest(client.get(), request)) {
    return;
  }
  // The handler runs on this thread while the next client waits in the listen backlog, so commands
  // never overlap.
  const VControlReply reply = handler_(request, peer.uid);
  ServerLog(kLogMajor, "control: uid %d: %s: exit %d", static_cast<int>(peer.uid),
            LogText(request.arguments), reply.exitCode);
  if (!SendAll(client.get(), VControlProtocol::EncodeReply(reply))) {
    ServerLog(kLogProblems, "control: the client left before the reply was sent");
  }
}

bool VControlServer::readRequest(int client, VControlRequest& request) {
  // The deadline covers the whole request, not each read, so a client trickling bytes is still cut
  // off.
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(kReadDeadlineMs);
  std::string bytes;
  while (true) {
    // Decodes the whole buffer from its first byte each time. The first pass, on an empty buffer,
    // gives kNeedMore.
    VControlProtocol::Decoded<VControlRequest> decoded = VControlProtocol::DecodeRequest(bytes);
    if (decoded.progress == VControlProtocol::Progress::kComplete) {
      request = std::move(decoded.message);
      return true;
    }
    if (decoded.progress == VControlProtocol::Progress::kRefused) {
      ServerLog(kLogProblems, "control: refused a request: %s", decoded.error);
      (void)SendAll(client, VControlProtocol::EncodeReply(
                                {2, "", "zelmora-admin: refused: " + decoded.error + "\n"}));
      return false;
    }
    pollfd entries[2] = {{client, POLLIN, 0}, {stopRead_.get(), POLLIN, 0}};
    const int ready = poll(entries, 2, MillisecondsUntil(deadline));
    if (ready < 0 && errno == EINTR) {
      continue;
    }
    // Zero means the deadline passed; a negative value is a poll failure other than EINTR.
    if (ready <= 0) {
      ServerLog(kLogProblems, "control: no whole request within %d ms", kReadDeadlineMs);
      return false;
    }
    if (entries[1].revents != 0) {
      return false;
    }
    // One byte more than a request may have is enough to refuse it.
    char chunk[kReadChunk];
    // The buffer never grows past kRequestMax + 1 bytes. At 65536 bytes room is 1, and the next
    // byte makes a buffer that DecodeRequest refuses by size.
    const std::size_t room = VControlProtocol::kRequestMax + 1 - bytes.size();
    const ssize_t got = recv(client, chunk, std::min(room, sizeof chunk), MSG_DONTWAIT);
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) {
      continue;
    }
    // Zero means the client closed before the request was whole; nothing is sent back.
    if (got <= 0) {
      return false;
    }
    bytes.append(chunk, static_cast<std::size_t>(got));
  }
}
