// RFC 2047 decoding. Only the charsets mail in this server's languages uses are converted;
// the rest stay encoded, so a test never compares bytes of an unknown charset as UTF-8.

#include "mailbox/VEncodedWords.h"

#include <optional>

#include "queue/VRFC822.h"

namespace {

std::string Lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return lower;
}

std::string Latin1ToUTF8(std::string_view text) {
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80) {
      out += c;
    } else {
      out += static_cast<char>(0xC0 | (byte >> 6));
      out += static_cast<char>(0x80 | (byte & 0x3F));
    }
  }
  return out;
}

// The decoded text of the encoded word at the start of `text` and its length, or none.
std::optional<std::pair<std::string, std::size_t>> DecodeWord(std::string_view text) {
  if (text.substr(0, 2) != "=?") {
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
  std::string charset = Lower(text.substr(2, charsetEnd - 2));
  charset = charset.substr(0, charset.find('*'));  // RFC 2231 language suffix
  const char encoding = text[charsetEnd + 1];
  const std::string_view data = text.substr(charsetEnd + 3, end - charsetEnd - 3);
  if (data.find_first_of(" \t\r\n") != std::string_view::npos) {
    return std::nullopt;
  }
  std::string decoded;
  if (encoding == 'b' || encoding == 'B') {
    DecodeBase64(data, decoded);
  } else if (encoding == 'q' || encoding == 'Q') {
    std::string spaced(data);
    for (char& c : spaced) {
      if (c == '_') {
        c = ' ';
      }
    }
    DecodeQuotedPrintable(spaced, decoded);
  } else {
    return std::nullopt;
  }
  if (charset == "iso-8859-1" || charset == "latin1" || charset == "windows-1252") {
    decoded = Latin1ToUTF8(decoded);
  } else if (charset != "utf-8" && charset != "us-ascii") {
    return std::nullopt;
  }
  return std::make_pair(std::move(decoded), end + 2);
}

}  // namespace

std::string DecodeEncodedWords(std::string_view value) {
  if (value.find("=?") == std::string_view::npos) {
    return std::string(value);
  }
  std::string out;
  std::size_t at = 0;
  bool afterWord = false;  // the last thing written was an encoded word
  while (at < value.size()) {
    if (auto word = DecodeWord(value.substr(at))) {
      out += word->first;
      at += word->second;
      afterWord = true;
      continue;
    }
    // Blanks between two encoded words go; before anything else they stay.
    const std::size_t blanks = value.find_first_not_of(" \t\r\n", at);
    if (afterWord && blanks != at && blanks != std::string_view::npos &&
        DecodeWord(value.substr(blanks))) {
      at = blanks;
      continue;
    }
    out += value[at++];
    afterWord = false;
  }
  return out;
}
