#pragma once
// Splits a Sieve script into tokens (RFC 5228 section 8.1): identifiers, tags, numbers with
// their K/M/G quantifiers, quoted and multi-line strings (escapes and dot-stuffing undone) and
// the punctuation. Comments and white space are skipped. Pure; any thread.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/VStatus.h"

struct VSieveToken {
  enum class Kind {
    kIdentifier,
    kTag,
    kNumber,
    kString,
    kLeftBracket,
    kRightBracket,
    kLeftParen,
    kRightParen,
    kLeftBrace,
    kRightBrace,
    kComma,
    kSemicolon,
    kEnd
  };
  Kind kind = Kind::kEnd;
  std::string text;  // identifier or tag (lower case, tag with ':'), or the string's value
  std::uint64_t number = 0;
  int line = 0;
};

class VSieveLexer {
 public:
  explicit VSieveLexer(std::string_view script) : text_(script) {}
  // The next token, or "line N: reason" for a malformed one (unterminated string or comment,
  // a number out of range, a character that starts no token). After kEnd, kEnd again.
  VResult<VSieveToken> next();
  int line() const { return line_; }

  // Numbers up to 2^63 - 1 (RFC 5228 asks for at least 2^31 - 1).
  static constexpr std::uint64_t kNumberMax = (std::uint64_t{1} << 63) - 1;

 private:
  VStatus skipBlanks();
  VResult<VSieveToken> quotedString();
  VResult<VSieveToken> multiLineString();
  VResult<VSieveToken> number();
  VStatus error(std::string_view reason) const;

  std::string_view text_;
  std::size_t at_ = 0;
  int line_ = 1;
};

// "line N: reason", the form of every message about a script.
std::string SieveErrorText(int line, std::string_view reason);
