#pragma once
// VControlProtocol: the messages zelmora-admin and a running server exchange over the control
// socket in the base directory. A request carries the command's arguments and the input the
// command reads (a password); a reply carries the output text, the error text and the exit
// code. Every field is a 4-byte big-endian length and its bytes, behind a 4-byte count of
// arguments. Every size is bounded where it is read, before anything is kept, so a client
// that claims a huge request is refused after a few bytes. Pure: no sockets here.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct VControlRequest {
  std::vector<std::string> arguments;  // the command word first
  std::string input;                   // what the command reads from its standard input
};

struct VControlReply {
  int exitCode = 0;
  std::string out;
  std::string err;
};

class VControlProtocol {
 public:
  // Name of the socket inside the base directory, beside the lock file.
  static constexpr const char* tSocketName = "Server.socket";

  static constexpr std::size_t kArgumentsMax = 256;               // arguments of one request
  static constexpr std::size_t kArgumentMax = 4096;               // bytes of one argument
  static constexpr std::size_t kInputMax = 4096;                  // bytes of the input
  static constexpr std::size_t kRequestMax = 64 * 1024;           // bytes of a whole request
  static constexpr std::size_t kReplyTextMax = 16 * 1024 * 1024;  // bytes of out or err

  // Where a read of a request or reply stands.
  enum class Progress { kNeedMore, kComplete, kRefused };
  template <typename T>
  struct Decoded {
    Progress progress = Progress::kNeedMore;
    T message;          // when complete
    std::string error;  // when refused: a text for the log and the client
  };

  static std::string EncodeRequest(const VControlRequest& request);
  // Reads a request from the bytes received so far (all of them, from the first).
  static Decoded<VControlRequest> DecodeRequest(std::string_view bytes);

  // Texts beyond kReplyTextMax are cut, with a line saying so.
  static std::string EncodeReply(const VControlReply& reply);
  static Decoded<VControlReply> DecodeReply(std::string_view bytes);
};
