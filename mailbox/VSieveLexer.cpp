// The Sieve lexer. Line ends may be CR LF or a bare LF: scripts arrive from editors of every
// kind, and ManageSieve clients do not all convert them.

#include "mailbox/VSieveLexer.h"

namespace {

// The underscore counts as a letter, so identifiers and tags may begin with one.
bool IsAlpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}
char Lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

std::string SieveErrorText(int line, std::string_view reason) {
  return "line " + std::to_string(line) + ": " + std::string(reason);
}

VStatus VSieveLexer::error(std::string_view reason) const {
  return VStatus::Error(SieveErrorText(line_, reason));
}

// A bare CR is skipped like a blank, so CR LF and LF scripts count lines the same way. A hash
// comment stops before its LF, so the next pass counts that line.
VStatus VSieveLexer::skipBlanks() {
  while (at_ < text_.size()) {
    const char c = text_[at_];
    if (c == '\n') {
      ++line_;
      ++at_;
    } else if (c == ' ' || c == '\t' || c == '\r') {
      ++at_;
    } else if (c == '#') {
      while (at_ < text_.size() && text_[at_] != '\n') {
        ++at_;
      }
    } else if (c == '/' && at_ + 1 < text_.size() && text_[at_ + 1] == '*') {
      const int startLine = line_;
      at_ += 2;
      for (;;) {
        if (at_ + 1 >= text_.size()) {
          return VStatus::Error(SieveErrorText(startLine, "unterminated comment"));
        }
        if (text_[at_] == '*' && text_[at_ + 1] == '/') {
          at_ += 2;
          break;
        }
        if (text_[at_] == '\n') {
          ++line_;
        }
        ++at_;
      }
    } else {
      break;
    }
  }
  return VStatus::OK();
}

VResult<VSieveToken> VSieveLexer::next() {
  if (VStatus status = skipBlanks(); !status.ok()) {
    return status;
  }
  VSieveToken token;
  // The line is taken after blanks and comments are skipped, so a token reports the line where it
  // starts. At the end of input the token keeps its default kind.
  token.line = line_;
  if (at_ >= text_.size()) {
    return token;
  }
  const char c = text_[at_];
  if (c == '"') {
    return quotedString();
  }
  if (IsDigit(c)) {
    return number();
  }
  // A colon opens a tag only when a letter follows. Otherwise it falls through to the switch below
  // and is reported as an unexpected character.
  if (IsAlpha(c) || (c == ':' && at_ + 1 < text_.size() && IsAlpha(text_[at_ + 1]))) {
    const std::size_t start = at_;
    ++at_;
    while (at_ < text_.size() && (IsAlpha(text_[at_]) || IsDigit(text_[at_]))) {
      ++at_;
    }
    // Identifiers and tags are lowered, so "TEXT:" also opens a multi-line string and ":IS" reads
    // as ":is".
    for (std::size_t i = start; i < at_; ++i) {
      token.text += Lower(text_[i]);
    }
    if (c == ':') {
      token.kind = VSieveToken::Kind::kTag;
      return token;
    }
    // "text:" opens a multi-line string; the colon belongs to it.
    if (token.text == "text" && at_ < text_.size() && text_[at_] == ':') {
      ++at_;
      return multiLineString();
    }
    token.kind = VSieveToken::Kind::kIdentifier;
    return token;
  }
  ++at_;
  switch (c) {
    case '[':
      token.kind = VSieveToken::Kind::kLeftBracket;
      return token;
    case ']':
      token.kind = VSieveToken::Kind::kRightBracket;
      return token;
    case '(':
      token.kind = VSieveToken::Kind::kLeftParen;
      return token;
    case ')':
      token.kind = VSieveToken::Kind::kRightParen;
      return token;
    case '{':
      token.kind = VSieveToken::Kind::kLeftBrace;
      return token;
    case '}':
      token.kind = VSieveToken::Kind::kRightBrace;
      return token;
    case ',':
      token.kind = VSieveToken::Kind::kComma;
      return token;
    case ';':
      token.kind = VSieveToken::Kind::kSemicolon;
      return token;
    default:
      break;
  }
  // at_ is moved back so that the position stays at the offending character.
  --at_;
  return error("unexpected character");
}

VResult<VSieveToken> VSieveLexer::quotedString() {
  VSieveToken token;
  token.kind = VSieveToken::Kind::kString;
  token.line = line_;
  ++at_;  // the opening quote
  while (at_ < text_.size()) {
    char c = text_[at_++];
    if (c == '"') {
      return token;
    }
    // A backslash keeps the next character as it is. The Sieve source \\[ therefore yields \[,
    // which the matcher then reads as a literal bracket. A backslash as the last character leads
    // to the unterminated error.
    if (c == '\\') {
      if (at_ >= text_.size()) {
        break;
      }
      // "\\" and "\"" are the defined escapes; any other backslash is dropped (section 2.4.2).
      c = text_[at_++];
    }
    if (c == '\n') {
      ++line_;
    }
    token.text += c;
  }
  return VStatus::Error(SieveErrorText(token.line, "unterminated string"));
}

VResult<VSieveToken> VSieveLexer::multiLineString() {
  VSieveToken token;
  token.kind = VSieveToken::Kind::kString;
  token.line = line_;
  // After "text:" only blanks and a hash comment may stand before the line end.
  while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t')) {
    ++at_;
  }
  if (at_ < text_.size() && text_[at_] == '#') {
    while (at_ < text_.size() && text_[at_] != '\n') {
      ++at_;
    }
  }
  if (at_ < text_.size() && text_[at_] == '\r') {
    ++at_;
  }
  // A CR is accepted only directly before the LF, and the LF itself must follow, so "text: x" on
  // one line is an error.
  if (at_ >= text_.size() || text_[at_] != '\n') {
    return error("\"text:\" must end its line");
  }
  ++at_;
  ++line_;
  while (at_ < text_.size()) {
    std::size_t end = text_.find('\n', at_);
    if (end == std::string_view::npos) {
      break;
    }
    std::string_view lineText = text_.substr(at_, end - at_);
    at_ = end + 1;
    ++line_;
    // Each line is stored with CR LF whatever its original ending. "Dear ${LAST_NAME},\n.\n" thus
    // becomes "Dear ${LAST_NAME},\r\n".
    if (!lineText.empty() && lineText.back() == '\r') {
      lineText.remove_suffix(1);
    }
    if (lineText == ".") {
      return token;
    }
    // Dot-stuffing: a leading ".." loses one dot, so a line holding a single dot can be written as
    // "..". A last line with no LF leads to the unterminated error.
    if (lineText.size() >= 2 && lineText[0] == '.' && lineText[1] == '.') {
      lineText.remove_prefix(1);
    }
    token.text += lineText;
    token.text += "\r\n";
  }
  return VStatus::Error(SieveErrorText(token.line, "unterminated multi-line string"));
}

VResult<VSieveToken> VSieveLexer::number() {
  VSieveToken token;
  token.kind = VSieveToken::Kind::kNumber;
  token.line = line_;
  std::uint64_t value = 0;
  while (at_ < text_.size() && IsDigit(text_[at_])) {
    const auto digit = static_cast<std::uint64_t>(text_[at_++] - '0');
    // This is the same as value × 10 + digit > kNumberMax, tested before multiplying so that the
    // product cannot overflow.
    if (value > (kNumberMax - digit) / 10) {
      return error("number too large");
    }
    value = value * 10 + digit;
  }
  std::uint64_t scale = 1;
  if (at_ < text_.size()) {
    // The suffix is case-insensitive and counts in powers of 1024, so "100K" gives 102400.
    switch (Lower(text_[at_])) {
      case 'k':
        scale = std::uint64_t{1} << 10;
        break;
      case 'm':
        scale = std::uint64_t{1} << 20;
        break;
      case 'g':
        scale = std::uint64_t{1} << 30;
        break;
      default:
        break;
    }
    if (scale != 1) {
      ++at_;
    }
  }
  // A letter or digit after the number or its suffix, as in "10KB" or "10x", makes the whole
  // number malformed.
  if (at_ < text_.size() && (IsAlpha(text_[at_]) || IsDigit(text_[at_]))) {
    return error("malformed number");
  }
  // Dividing instead of multiplying keeps the test itself from overflowing.
  if (value > kNumberMax / scale) {
    return error("number too large");
  }
  token.number = value * scale;
  return token;
}
