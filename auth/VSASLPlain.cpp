/*
 * Parses a SASL PLAIN response in two stages. IsStrictBase64 refuses any text that is not whole,
 * properly padded base64 before decoding is tried. The decoded bytes must then hold exactly two
 * NUL separators, which split them into authorization, user and password.
 */
#include "auth/VSASLPlain.h"

#include <algorithm>

#include "crypto/VDigest.h"

namespace {

// Base64 as RFC 4648 writes it: the alphabet, then at most two "=" of padding at the end.
bool IsStrictBase64(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) {
    return false;
  }
  const std::size_t padding = text.find('=');
  // Padding may only fill the tail. For "AG=saWNlAHBhc3M=" the first "=" is at index 2, leaving 14
  // characters from there, which is more than 2, so the text is refused.
  if (padding != std::string_view::npos &&
      (text.size() - padding > 2 ||
       text.find_first_not_of('=', padding) != std::string_view::npos)) {
    return false;
  }
  const std::string_view data = text.substr(0, padding);
  return std::all_of(data.begin(), data.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/';
  });
}

}  // namespace

std::optional<VSASLPlainCredentials> ReadSASLPlain(std::string_view base64) {
  if (!IsStrictBase64(base64)) {
    return std::nullopt;
  }
  const std::optional<std::string> message = Base64Decode(base64);
  if (!message) {
    return std::nullopt;
  }
  const std::size_t first = message->find('\0');
  const std::size_t second =
      first == std::string::npos ? std::string::npos : message->find('\0', first + 1);
  // A third NUL is refused, but empty fields pass: "\0alice\0" gives first 0 and second 6, so
  // authorization and password come out empty.
  if (second == std::string::npos || message->find('\0', second + 1) != std::string::npos) {
    return std::nullopt;
  }
  return VSASLPlainCredentials{message->substr(0, first),
                               message->substr(first + 1, second - first - 1),
                               message->substr(second + 1)};
}
