/*
 * Sends one control request to the server listening on the control socket in `directory` and waits
 * for its reply. The answer records whether the socket was reached, and then either the decoded
 * reply or an error text.
 */
#include "admin/VControlClient.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/VFileDescriptor.h"
#include "core/VServer.h"

namespace {

// A command on a large domain takes time; a server that stops answering does not hold the
// tool for ever.
constexpr int kReplySeconds = 300;

bool SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL makes a peer that closed the socket return an error here instead of raising
    // SIGPIPE in the tool.
    const ssize_t sent = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) {
      continue;
    }
    if (sent <= 0) {
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

}  // namespace

VControlAnswer SendControlRequest(const std::string& directory, const VControlRequest& request) {
  VControlAnswer answer;
  std::string path = JoinPath(directory, VControlProtocol::tSocketName);
  sockaddr_un address{};
  // A socket address holds about 100 bytes; a deeper base is reached through its descriptor.
  VFileDescriptor folder;
  // When the path is too long for sun_path, the socket is reached through the /proc link to the
  // directory's descriptor. `folder` must stay open until connect, so it lives to the end of the
  // function.
  if (path.size() >= sizeof address.sun_path) {
    folder.reset(open(directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    path = "/proc/self/fd/" + std::to_string(folder.get()) + "/" + VControlProtocol::tSocketName;
  }
  address.sun_family = AF_UNIX;
  // At most sun_path minus one bytes are copied, so the zeroed address keeps its terminating zero
  // byte.
  std::memcpy(address.sun_path, path.data(), std::min(path.size(), sizeof address.sun_path - 1));
  VFileDescriptor socketFD(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socketFD ||
      connect(socketFD.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    answer.error = std::strerror(errno);
    return answer;
  }
  // Set only after connect succeeds: later errors mean the server was reached but the exchange
  // failed.
  answer.reached = true;
  // With the receive timeout, a silent server makes recv fail after 300 seconds.
  const timeval wait{kReplySeconds, 0};
  (void)setsockopt(socketFD.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  if (!SendAll(socketFD.get(), VControlProtocol::EncodeRequest(request))) {
    answer.error = std::string("sending the command failed: ") + std::strerror(errno);
    return answer;
  }
  std::string bytes;
  char chunk[65536];
  while (true) {
    // The bytes gathered so far are decoded before each read, so a complete reply ends the loop
    // without another recv.
    VControlProtocol::Decoded<VControlReply> decoded = VControlProtocol::DecodeReply(bytes);
    if (decoded.progress == VControlProtocol::Progress::kComplete) {
      answer.reply = std::move(decoded.message);
      return answer;
    }
    if (decoded.progress == VControlProtocol::Progress::kRefused) {
      answer.error = decoded.error;
      return answer;
    }
    const ssize_t got = recv(socketFD.get(), chunk, sizeof chunk, 0);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      answer.error = got == 0 ? "the server closed the connection without a reply"
                              : std::string("no reply: ") + std::strerror(errno);
      return answer;
    }
    bytes.append(chunk, static_cast<std::size_t>(got));
  }
}
