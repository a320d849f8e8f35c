#include "queue/VRFC822.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/VCharsets.h"
#include "core/VUtilities_Text.h"

namespace {

constexpr std::uint8_t kNotBase64 = 0xFF;

// RFC 2045 alphabet; every other byte maps above 63.
constexpr std::uint8_t Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') {
    return static_cast<std::uint8_t>(c - 'A');
  }
  if (c >= 'a' && c <= 'z') {
    return static_cast<std::uint8_t>(c - 'a' + 26);
  }
  if (c >= '0' && c <= '9') {
    return static_cast<std::uint8_t>(c - '0' + 52);
  }
  if (c == '+') {
    return 62;
  }
  if (c == '/') {
    return 63;
  }
  return kNotBase64;
}

// Characters missing at the end of the text count as outside the alphabet.
std::uint8_t Base64At(std::string_view text, std::size_t pos) {
  return pos < text.size() ? Base64Value(text[pos]) : kNotBase64;
}

}  // namespace

std::size_t DecodeBase64(std::string_view text, std::string& output) {
  const std::size_t start = output.size();
  for (std::size_t pos = 0; pos < text.size(); pos += 4) {
    const std::uint8_t v0 = Base64At(text, pos);
    const std::uint8_t v1 = Base64At(text, pos + 1);
    // A group needs two alphabet characters for its first byte; anything less is padding,
    // a line end or garbage, and decoding ends there rather than inventing a byte.
    if (v0 == kNotBase64 || v1 == kNotBase64) {
      break;
    }
    output.push_back(static_cast<char>((v0 << 2) | (v1 >> 4)));
    const std::uint8_t v2 = Base64At(text, pos + 2);
    if (v2 == kNotBase64) {
      break;
    }
    output.push_back(static_cast<char>(((v1 & 0x0F) << 4) | (v2 >> 2)));
    const std::uint8_t v3 = Base64At(text, pos + 3);
    if (v3 == kNotBase64) {
      break;
    }
    output.push_back(static_cast<char>(((v2 & 0x03) << 6) | v3));
  }
  return output.size() - start;
}

std::size_t DecodeQuotedPrintable(std::string_view text, std::string& output) {
  const std::size_t start = output.size();
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char c = text[pos];
    if (c != '=') {
      output.push_back(c);
      ++pos;
      continue;
    }
    const std::string_view rest = text.substr(pos + 1);
    if (rest.starts_with("\r\n")) {
      pos += 3;  // soft line break
    } else if (rest.starts_with("\n")) {
      pos += 2;
    } else if (rest.size() >= 2 && HexDigit(rest[0]) >= 0 && HexDigit(rest[1]) >= 0) {
      output.push_back(static_cast<char>((HexDigit(rest[0]) << 4) | HexDigit(rest[1])));
      pos += 3;
    } else {
      output.push_back('=');  // not an escape: keep it as written
      ++pos;
    }
  }
  return output.size() - start;
}

namespace {

// The encoded word at the start of `text`, decoded into UTF-8, and its length in `length`;
// nullopt when `text` does not start with one that decodes.
std::optional<std::string> DecodeWord(std::string_view text, std::size_t& length) {
  if (!text.starts_with("=?")) {
    return std::nullopt;
  }
  const std::size_t charsetEnd = text.find('?', 2);
  if (charsetEnd == std::string_view::npos || charsetEnd + 2 >= text.size() ||
      text[charsetEnd + 2] != '?') {
    return std::nullopt;
  }
  const std::size_t end = text.find("?=", charsetEnd + 3);
  if (end == std::string_view::npos) {
    return std::nullopt;
  }
  const std::string_view encoded = text.substr(charsetEnd + 3, end - charsetEnd - 3);
  if (encoded.find_first_of(" \t\r\n") != std::string_view::npos) {
    return std::nullopt;  // an encoded word holds no blanks
  }
  // RFC 2231 may add a language after "*".
  std::string_view charset = text.substr(2, charsetEnd - 2);
  charset = charset.substr(0, charset.find('*'));
  std::string bytes;
  const char encoding = text[charsetEnd + 1];
  if (encoding == 'B' || encoding == 'b') {
    DecodeBase64(encoded, bytes);
  } else if (encoding == 'Q' || encoding == 'q') {
    std::string spaced(encoded);
    std::replace(spaced.begin(), spaced.end(), '_', ' ');
    DecodeQuotedPrintable(spaced, bytes);
  } else {
    return std::nullopt;
  }
  std::optional<std::string> decoded = ConvertToUTF8(charset, bytes);
  if (decoded) {
    length = end + 2;
  }
  return decoded;
}

}  // namespace

std::string DecodeHeaderWords(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  std::string blanks;  // held back: dropped when an encoded word follows another
  bool afterWord = false;
  for (std::size_t pos = 0; pos < value.size();) {
    std::size_t length = 0;
    if (std::optional<std::string> word = DecodeWord(value.substr(pos), length)) {
      out += afterWord ? "" : blanks;
      out += *word;
      blanks.clear();
      afterWord = true;
      pos += length;
      continue;
    }
    const char c = value[pos++];
    if (c == ' ' || c == '\t') {
      blanks.push_back(c);
    } else if (c != '\r' && c != '\n') {
      out += blanks;
      blanks.clear();
      out.push_back(c);
      afterWord = false;
    }
  }
  return out + blanks;
}
