#include "queue/VRFC822.h"

#include <cassert>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "core/VText.h"

namespace {

// Lexeme classes besides the specials, which stand for themselves.
constexpr char kEnd = 'E';
constexpr char kSeparator = 'S';  // blank, tab, '(' -- only seen inside words
constexpr char kAtom = 'A';
constexpr char kQuote = '"';
constexpr char kBad = 'X';  // never allowed in an address

constexpr std::size_t kNoError = std::string_view::npos;

bool IsControl(unsigned char c) {
  return (c < 0x20 && c != '\t') || c == 0x7F;
}

// What a domain literal may hold: an address ("10.0.0.1") or a tagged one ("IPv6:2001:db8::1").
// A blank or a special inside the brackets would be read as phrase, comment or angle address
// once the literal is folded into a local part and the envelope is parsed again.
bool IsDomainLiteralChar(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte > 0x20 && byte < 0x7F &&
         std::string_view("[]\\()<>@,;\"").find(c) == std::string_view::npos;
}

// A host read before '!' must be atoms joined by single dots, as a host after '@' is; a
// trailing dot is dropped there too. A quoted word or an empty label would be written back
// into the envelope as an address naming another host.
bool TrimBangHost(std::string& host) {
  if (host.find('"') != std::string::npos || host.find("..") != std::string::npos) {
    return false;
  }
  if (!host.empty() && host.back() == '.') {
    host.pop_back();
  }
  return !host.empty();
}

// One call's parser state. A syntax error makes every step return false at once, with
// errorAt_ set, so the whole parse is abandoned.
class AddressParser {
 public:
  AddressParser(std::string_view text, std::string* comment) : text_(text), comment_(comment) {}

  bool parse(std::string& localPart, std::string& domain, bool withComments);
  std::size_t position() const { return pos_; }
  std::size_t errorAt() const { return errorAt_; }

 private:
  char classAt(std::size_t pos) const;
  bool fail() {
    errorAt_ = pos_;
    return false;
  }
  void addComment(char c) {
    if (comment_ != nullptr && comment_->size() < kAddressStringMax) {
      comment_->push_back(c);
    }
  }
  bool skipBlanksAndComments();
  bool lexeme(char& cls);
  bool skipComment();
  bool readWord(std::string_view& word, bool displayText);
  bool readUserName(std::string& localPart);
  bool readDomain(std::size_t insertFromEnd, std::size_t& inserted);
  bool insertDomain(const std::string& text, std::size_t insertFromEnd);
  bool readAndCopyToComments(char stop);
  bool readRoute(std::size_t& routeLength);
  bool readBangPath(std::string& localPart, std::size_t& bangLength);

  std::string_view text_;
  std::size_t pos_ = 0;
  std::string* comment_;  // not owned; may be null
  std::string domains_;   // '%'-separated hosts; the host to send to is the last lastDomain_
  std::size_t lastDomain_ = 0;
  std::size_t errorAt_ = kNoError;
};

char AddressParser::classAt(std::size_t pos) const {
  if (pos >= text_.size()) {
    return kEnd;
  }
  const char c = text_[pos];
  const auto byte = static_cast<unsigned char>(c);
  if (c == ' ' || c == '\t' || c == '(') {
    return kSeparator;
  }
  if (std::string_view("!%,.:;<>@[\\").find(c) != std::string_view::npos) {
    return c;
  }
  if (c == '"') {
    return kQuote;
  }
  if (c == ')' || c == ']' || IsControl(byte) || byte > 127) {
    return kBad;
  }
  return kAtom;
}

bool AddressParser::skipBlanksAndComments() {
  for (;;) {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t')) {
      ++pos_;
    }
    if (pos_ >= text_.size() || text_[pos_] != '(') {
      return true;
    }
    if (!skipComment()) {
      return false;
    }
  }
}

// Skips blanks and comments, then classifies the character there without consuming it.
bool AddressParser::lexeme(char& cls) {
  if (!skipBlanksAndComments()) {
    return false;
  }
  cls = classAt(pos_);
  return cls == kBad ? fail() : true;
}

// Comments nest. Counting the depth instead of recursing keeps a peer's "((((..." from
// costing stack.
bool AddressParser::skipComment() {
  ++pos_;
  std::size_t depth = 1;
  while (depth > 0) {
    if (pos_ >= text_.size()) {
      return fail();
    }
    char c = text_[pos_];
    if (c == '\\') {
      if (pos_ + 1 >= text_.size()) {
        return fail();
      }
      c = text_[++pos_];
    } else if (c == '(') {
      ++depth;
    } else if (c == ')' && --depth == 0) {
      ++pos_;
      break;
    }
    if (IsControl(static_cast<unsigned char>(c))) {
      return fail();
    }
    addComment(c);
    ++pos_;
  }
  return true;
}

// A quoted string (raw, quotes and backslashes kept), a domain literal, or an atom.
// Bytes above 127 are refused in an address but allowed in a phrase (`displayText`).
bool AddressParser::readWord(std::string_view& word, bool displayText) {
  const std::size_t start = pos_;
  const char first = text_[pos_++];
  if (first == '[') {
    while (pos_ < text_.size() && IsDomainLiteralChar(text_[pos_])) {
      ++pos_;
    }
    if (pos_ >= text_.size() || text_[pos_] != ']') {
      return fail();
    }
    ++pos_;
  } else if (first == '"') {
    for (;;) {
      if (pos_ >= text_.size()) {
        return fail();
      }
      const bool escaped = text_[pos_] == '\\';
      if (escaped && ++pos_ >= text_.size()) {
        return fail();
      }
      const char c = text_[pos_++];
      const auto byte = static_cast<unsigned char>(c);
      if (IsControl(byte) || (byte > 127 && !displayText)) {
        --pos_;
        return fail();
      }
      if (!escaped && c == '"') {
        break;
      }
    }
  } else {
    while (classAt(pos_) == kAtom) {
      ++pos_;
    }
  }
  word = text_.substr(start, pos_ - start);
  return true;
}

// Words joined by dots; every dot is kept, blanks and comments between them are dropped.
bool AddressParser::readUserName(std::string& localPart) {
  char cls = kEnd;
  if (!lexeme(cls)) {
    return false;
  }
  if (cls != kAtom && cls != kQuote) {
    return fail();
  }
  while (cls == kAtom || cls == kQuote) {
    std::string_view word;
    if (!readWord(word, false)) {
      return false;
    }
    localPart.append(word);
    for (;;) {
      if (!lexeme(cls)) {
        return false;
      }
      if (cls != '.') {
        break;
      }
      ++pos_;
      localPart.push_back('.');
    }
    // Refused rather than cut: a cut local part names a different mailbox.
    if (localPart.size() > kAddressStringMax) {
      return fail();
    }
  }
  return true;
}

bool AddressParser::insertDomain(const std::string& text, std::size_t insertFromEnd) {
  assert(insertFromEnd <= domains_.size());
  if (domains_.size() + text.size() > kAddressStringMax) {
    return fail();
  }
  domains_.insert(domains_.size() - insertFromEnd, text);
  if (insertFromEnd == 0) {
    lastDomain_ = text.size();
  }
  return true;
}

// Reads "host.dom" (a trailing dot is dropped) and inserts "%host.dom" `insertFromEnd`
// characters before the end of the domain buffer.
bool AddressParser::readDomain(std::size_t insertFromEnd, std::size_t& inserted) {
  char cls = kEnd;
  if (!lexeme(cls)) {
    return false;
  }
  if (cls != kAtom && cls != '[') {
    return fail();
  }
  std::string text = "%";
  for (;;) {
    std::string_view word;
    if (!readWord(word, false)) {
      return false;
    }
    text.append(word);
    if (text.size() > kAddressStringMax) {
      return fail();
    }
    if (!lexeme(cls)) {
      return false;
    }
    if (cls != '.') {
      break;
    }
    ++pos_;
    if (!lexeme(cls)) {
      return false;
    }
    if (cls != kAtom && cls != '[') {
      break;
    }
    text.push_back('.');
  }
  inserted = text.size();
  return insertDomain(text, insertFromEnd);
}

// Copies a phrase (or a trailing comment) up to `stop`, a comma or the end, storing no
// blank at the start or after another blank.
bool AddressParser::readAndCopyToComments(char stop) {
  while (pos_ < text_.size() && text_[pos_] != stop && text_[pos_] != ',') {
    const char c = text_[pos_];
    if (c == '(') {
      if (!skipComment()) {
        return false;
      }
    } else if (c == '"') {
      std::string_view word;
      if (!readWord(word, true)) {
        return false;
      }
      std::string unquoted(word);
      RemoveQuotes(unquoted);
      for (const char u : unquoted) {
        addComment(u);
      }
    } else if (IsControl(static_cast<unsigned char>(c))) {
      return fail();
    } else {
      const bool blank = c == ' ' || c == '\t';
      if (!blank) {
        addComment(c);
      } else if (comment_ != nullptr && !comment_->empty() && comment_->back() != ' ') {
        addComment(' ');
      }
      ++pos_;
    }
  }
  return true;
}

// "@r1,@r2:" -- each relay goes before the ones read so far, so the first stays last.
bool AddressParser::readRoute(std::size_t& routeLength) {
  char cls = kEnd;
  if (!lexeme(cls)) {
    return false;
  }
  while (cls == '@') {
    ++pos_;
    std::size_t inserted = 0;
    if (!readDomain(routeLength, inserted) || !lexeme(cls)) {
      return false;
    }
    routeLength += inserted;
    if (cls == ',') {
      ++pos_;
      if (!lexeme(cls)) {
        return false;
      }
    }
    if (cls != '@') {
      if (cls != ':') {
        return fail();
      }
      ++pos_;
    }
  }
  return true;
}

// "[literal]!" and "host!" prefixes, then the local part.
bool AddressParser::readBangPath(std::string& localPart, std::size_t& bangLength) {
  char cls = kEnd;
  for (;;) {
    if (!lexeme(cls)) {
      return false;
    }
    while (cls == '[') {
      std::size_t inserted = 0;
      if (!readDomain(bangLength, inserted) || !lexeme(cls)) {
        return false;
      }
      bangLength += inserted;
      if (cls != '!') {
        return fail();
      }
      ++pos_;
      if (!lexeme(cls)) {
        return false;
      }
    }
    localPart.clear();
    if (!readUserName(localPart) || !lexeme(cls)) {
      return false;
    }
    if (cls != '!') {
      return true;
    }
    if (!TrimBangHost(localPart)) {  // what was read is a host
      return fail();
    }
    ++pos_;
    const std::string host = "%" + localPart;
    if (!insertDomain(host, bangLength)) {
      return false;
    }
    bangLength += host.size();
  }
}

bool AddressParser::parse(std::string& localPart, std::string& domain, bool withComments) {
  // Not a lexeme yet: a phrase may begin with bytes an address may not hold.
  while (skipBlanksAndComments() && pos_ < text_.size() && text_[pos_] == ',') {
    ++pos_;
  }
  if (errorAt_ != kNoError) {
    return false;
  }
  char cls = kEnd;
  const std::size_t start = pos_;
  const std::size_t commentStart = comment_ != nullptr ? comment_->size() : 0;
  if (!readAndCopyToComments('<') || !lexeme(cls)) {
    return false;
  }
  const bool angle = cls == '<';
  std::size_t routeLength = 0;
  if (angle) {
    ++pos_;
    if (!readRoute(routeLength)) {
      return false;
    }
  } else {
    pos_ = start;
    if (comment_ != nullptr) {
      comment_->resize(commentStart);
    }
  }
  std::size_t bangLength = routeLength;
  if (!readBangPath(localPart, bangLength) || !lexeme(cls)) {
    return false;
  }
  std::size_t inserted = 0;
  while (cls == '%') {  // user%h1%h2: the last host is the one to send to
    ++pos_;
    if (!readDomain(bangLength, inserted) || !lexeme(cls)) {
      return false;
    }
  }
  while (cls == '@' || cls == '%') {
    ++pos_;
    if (!readDomain(routeLength, inserted) || !lexeme(cls)) {
      return false;
    }
  }
  if (angle) {
    if (cls != '>') {
      return fail();
    }
    ++pos_;
    if (withComments && (!readAndCopyToComments(',') || !lexeme(cls))) {
      return false;
    }
  }
  if (withComments && cls != ',' && cls != kEnd) {
    return fail();
  }
  // Every host but the last one read at the end of the buffer is folded into the local part.
  const std::size_t total = domains_.size();
  assert(lastDomain_ <= total && (total == 0) == (lastDomain_ == 0));
  const std::size_t folded = total - lastDomain_;
  if (localPart.size() + folded > kAddressStringMax) {
    return fail();
  }
  localPart.append(domains_, 0, folded);
  if (lastDomain_ > 0) {
    domain.assign(domains_, folded + 1);
  }
  if (comment_ != nullptr) {
    while (!comment_->empty() && comment_->back() == ' ') {
      comment_->pop_back();
    }
  }
  return true;
}

}  // namespace

VResult<std::size_t> ParseEmailAddress(std::string_view text, std::string& localPart,
                                       std::string& domain, std::string* comment,
                                       std::size_t* errorPosition, bool withComments) {
  localPart.clear();
  domain.clear();
  if (comment != nullptr) {
    comment->clear();
  }
  AddressParser parser(text, comment);
  if (!parser.parse(localPart, domain, withComments)) {
    if (errorPosition != nullptr) {
      *errorPosition = parser.errorAt();
    }
    return VStatus::Error(std::string(tIncorrectEmailAddress));
  }
  return parser.position();
}
