#include "net/VSASLPlain.h"

#include "net/VDigest.h"

// Splits the base64-decoded message into its three NUL-separated parts, in order. Empty or
// whitespace-holding input, bad base64, or a NUL count other than two gives nullopt.
std::optional<VSASLPlainCredentials> ReadSASLPlain(std::string_view base64) {
  if (base64.empty() || base64.find_first_of(" \t\r\n") != std::string_view::npos) {
    return std::nullopt;
  }
  const std::optional<std::string> message = Base64Decode(base64);
  if (!message) {
    return std::nullopt;
  }
  const std::size_t first = message->find('\0');
  const std::size_t second =
      first == std::string::npos ? std::string::npos : message->find('\0', first + 1);
  // "a\0b\0c" gives "a", "b" and "c"; empty parts are allowed.
  if (second == std::string::npos || message->find('\0', second + 1) != std::string::npos) {
    return std::nullopt;
  }
  return VSASLPlainCredentials{message->substr(0, first),
                               message->substr(first + 1, second - first - 1),
                               message->substr(second + 1)};
}
