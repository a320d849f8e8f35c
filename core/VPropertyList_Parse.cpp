/*
 * Reads property-list text into a VSettingsValue by recursive descent. PropertyListReader walks
 * one text with a single position. Each read method consumes what it recognizes, and on bad input
 * returns false after fail() has recorded the first error with its line number; readDocument turns
 * that record into the result's VStatus. Each container costs one depth level, which bounds the
 * recursion. A document that turns out to be brace-less entries is read again from the start as a
 * dictionary.
 */
#include "core/VPropertyList.h"

#include <algorithm>
#include <optional>

#include "core/VUtilities_Text.h"

namespace {

// Must stay the same set as the formatter's CanWriteBare, or strings written bare would not read
// back whole.
bool IsBareCharacter(char c) {
  return IsAlphaDigit(c) || c == '_' || c == '$' || c == '/' || c == ':' || c == '.' || c == '-';
}

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// At most four hex digits reach here, so code never exceeds 0xFFFF and three bytes suffice. For
// example, 0xE9 gives C3 A9.
void AppendUtf8(std::string& out, std::uint32_t code) {
  if (code < 0x80) {
    out.push_back(static_cast<char>(code));
  } else if (code < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code >> 6)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xE0 | (code >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  }
}

// A recursive-descent reader whose depth is counted: each dictionary or array level costs one,
// and more than kPropertyListMaxDepth levels is an error, not a stack overflow.
class PropertyListReader {
 public:
  explicit PropertyListReader(std::string_view text) : text_(text) {}

  // Empty or comment-only text yields an empty dictionary. When a single string is followed by '='
  // or ';', as in "LogLevel = 1;", the whole text is read again from position 0 as entries at
  // depth 1, the same depth a braced dictionary's entries get.
  VResult<VSettingsValue> readDocument() {
    VSettingsValue value;
    if (!skipSpace()) {
      return failure();
    }
    if (atEnd()) {
      return VSettingsValue(VSettings());  // an empty settings file holds no settings
    }
    if (!readValue(value, 0) || !skipSpace()) {
      return failure();
    }
    if (atEnd()) {
      return value;
    }
    // "key = value; ..." without braces is a dictionary too.
    if (value.isString() && (peek() == '=' || peek() == ';')) {
      pos_ = 0;
      error_.reset();
      VSettings dictionary;
      if (!readEntries(dictionary, 1, '\0')) {
        return failure();
      }
      return VSettingsValue(std::move(dictionary));
    }
    fail("unexpected text after the value");
    return failure();
  }

 private:
  bool atEnd() const { return pos_ >= text_.size(); }
  char peek() const { return atEnd() ? '\0' : text_[pos_]; }

  bool fail(std::string_view message) {
    if (!error_) {
      const auto line =
          std::count(text_.begin(),
                     text_.begin() + static_cast<std::ptrdiff_t>(std::min(pos_, text_.size())),
                     '\n') +
          1;
      error_ = "line " + std::to_string(line) + ": " + std::string(message);
    }
    return false;
  }

  VStatus failure() const { return VStatus::Error(error_.value_or("unknown error")); }

  // Skips white space and comments; false on a comment that never ends.
  bool skipSpace() {
    while (!atEnd()) {
      if (IsSpace(peek())) {
        ++pos_;
      } else if (text_.substr(pos_, 2) == "//") {
        const std::size_t end = text_.find('\n', pos_);
        pos_ = end == std::string_view::npos ? text_.size() : end + 1;
      } else if (text_.substr(pos_, 2) == "/*") {
        const std::size_t end = text_.find("*/", pos_ + 2);
        if (end == std::string_view::npos) {
          return fail("unterminated comment");
        }
        pos_ = end + 2;
      } else {
        break;
      }
    }
    return true;
  }

  bool readValue(VSettingsValue& out, std::size_t depth) {
    const char c = peek();
    if (c == '{' || c == '(') {
      // The outermost container is read at depth 0, so 64 nested levels are accepted and the 65th
      // fails.
      if (depth >= kPropertyListMaxDepth) {
        return fail("nested too deeply");
      }
      ++pos_;
      if (c == '{') {
        VSettings dictionary;
        if (!readEntries(dictionary, depth + 1, '}')) {
          return false;
        }
        out = std::move(dictionary);
        return true;
      }
      VSettingsArray array;
      if (!readArray(array, depth + 1)) {
        return false;
      }
      out = std::move(array);
      return true;
    }
    if (c == '<') {
      ++pos_;
      VSettingsData data;
      if (!readData(data.bytes)) {
        return false;
      }
      out = std::move(data);
      return true;
    }
    std::string text;
    if (!readString(text)) {
      return false;
    }
    out = std::move(text);
    return true;
  }

  // Entries up to `terminator` ('\0' for a dictionary without braces, which ends at the end
  // of the text). The final ";" before the terminator may be left out.
  bool readEntries(VSettings& out, std::size_t depth, char terminator) {
    for (;;) {
      if (!skipSpace()) {
        return false;
      }
      // In the brace-less form the end of text closes the dictionary. pos_ then lies past the end,
      // which atEnd still reports as the end.
      if (terminator == '\0' ? atEnd() : peek() == terminator) {
        ++pos_;
        return true;
      }
      if (atEnd()) {
        return fail("missing '}'");
      }
      std::string key;
      VSettingsValue value;
      if (!readString(key) || !skipSpace()) {
        return false;
      }
      if (peek() != '=') {
        return fail("missing '=' after key");
      }
      ++pos_;
      if (!skipSpace() || !readValue(value, depth) || !skipSpace()) {
        return false;
      }
      out.set(key, std::move(value));
      // The ';' may be left out only right before the terminator: { a = 1 } reads, but { a = 1 b =
      // 2 } fails with a missing ';'.
      if (peek() == ';') {
        ++pos_;
      } else if (terminator == '\0' ? !atEnd() : peek() != terminator) {
        return fail("missing ';' after value");
      }
    }
  }

  bool readArray(VSettingsArray& out, std::size_t depth) {
    for (;;) {
      if (!skipSpace()) {
        return false;
      }
      if (peek() == ')') {
        ++pos_;
        return true;
      }
      if (atEnd()) {
        return fail("missing ')'");
      }
      VSettingsValue value;
      if (!readValue(value, depth) || !skipSpace()) {
        return false;
      }
      out.push_back(std::move(value));
      // After a ',' the loop may meet ')' at once, so a trailing comma, as in ( a, ), is accepted.
      if (peek() == ',') {
        ++pos_;
      } else if (peek() != ')') {
        return fail("missing ',' between array values");
      }
    }
  }

  // high holds the first digit of a pair until the second one arrives. Blanks and comments between
  // digits are skipped, so <0fa1 b2> gives the three bytes 0f a1 b2.
  bool readData(std::string& out) {
    int high = -1;
    for (;;) {
      if (!skipSpace()) {
        return false;
      }
      if (atEnd()) {
        return fail("missing '>'");
      }
      const char c = text_[pos_++];
      if (c == '>') {
        return high < 0 ? true : fail("odd number of hex digits in data");
      }
      const int digit = HexDigit(c);
      if (digit < 0) {
        return fail("bad character in data");
      }
      if (high < 0) {
        high = digit;
      } else {
        out.push_back(static_cast<char>(high * 16 + digit));
        high = -1;
      }
    }
  }

  bool readString(std::string& out) {
    const char c = peek();
    if (c == '"' || c == '\'') {
      ++pos_;
      return readQuoted(out, c);
    }
    const std::size_t start = pos_;
    while (!atEnd() && IsBareCharacter(peek())) {
      ++pos_;
    }
    // A bare string is the longest run of bare characters. A run of none is an error, worded by
    // whether the text has ended.
    if (pos_ == start) {
      return fail(atEnd() ? "unexpected end of text" : "unexpected character");
    }
    out.assign(text_.substr(start, pos_ - start));
    return true;
  }

  bool readQuoted(std::string& out, char quote) {
    while (!atEnd()) {
      const char c = text_[pos_++];
      if (c == quote) {
        return true;
      }
      if (c != '\\') {
        out.push_back(c);
      } else if (atEnd()) {
        break;
      } else {
        readEscape(out);
      }
    }
    return fail("unterminated quoted string");
  }

  // After a backslash: one escape sequence.
  void readEscape(std::string& out) {
    const char c = text_[pos_++];
    switch (c) {
      case 'a':
        out.push_back('\a');
        return;
      case 'b':
        out.push_back('\b');
        return;
      case 'f':
        out.push_back('\f');
        return;
      case 'n':
        out.push_back('\n');
        return;
      case 'r':
        out.push_back('\r');
        return;
      case 't':
        out.push_back('\t');
        return;
      case 'v':
        out.push_back('\v');
        return;
      case 'U':
      case 'u': {
        std::uint32_t code = 0;
        for (int i = 0; i < 4 && !atEnd() && HexDigit(peek()) >= 0; ++i) {
          code = code * 16u + static_cast<std::uint32_t>(HexDigit(text_[pos_++]));
        }
        AppendUtf8(out, code);
        return;
      }
      default:
        break;
    }
    if (c >= '0' && c <= '7') {
      // Up to three octal digits make one byte; the server keeps 8-bit texts unconverted.
      unsigned value = static_cast<unsigned>(c - '0');
      for (int i = 1; i < 3 && !atEnd() && peek() >= '0' && peek() <= '7'; ++i) {
        value = value * 8u + static_cast<unsigned>(text_[pos_++] - '0');
      }
      // \351 gives 3·64 + 5·8 + 1 = 233, the byte 0xE9. A value above 255, such as \777 (511),
      // keeps only its low eight bits, 0xFF.
      out.push_back(static_cast<char>(value & 0xFFu));
      return;
    }
    out.push_back(c);  // \" \' \\ and any other character stand for themselves
  }

  // A view, not a copy: the text must outlive the reader, as it does for the temporary reader in
  // ParsePropertyList.
  std::string_view text_;
  std::size_t pos_ = 0;
  std::optional<std::string> error_;
};

}  // namespace

VResult<VSettingsValue> ParsePropertyList(std::string_view text) {
  return PropertyListReader(text).readDocument();
}
