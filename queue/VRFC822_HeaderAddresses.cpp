#include "queue/VRFC822.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "core/VText.h"

namespace {

bool IsBlank(char c) {
  return c == ' ' || c == '\t';
}

// atext (RFC 5322 3.2.3) and the UTF-8 bytes RFC 6532 adds to it.
bool IsAtomChar(char c) {
  const auto byte = static_cast<unsigned char>(c);
  if (byte >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
    return true;
  }
  return c != '\0' && std::string_view("!#$%&'*+-/=?^_`{|}~").find(c) != std::string_view::npos;
}

// What a quoted string or a comment may hold besides its delimiters: printable characters,
// blanks and UTF-8; never a control character.
bool IsTextChar(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte >= 0x80 || (byte >= 0x20 && byte < 0x7F) || c == '\t';
}

// dtext (RFC 5322 3.4.1): printable, but no brackets or backslash.
bool IsDomainLiteralChar(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte >= 33 && byte <= 126 && c != '[' && c != ']' && c != '\\';
}

// A display name grows one character at a time up to its limit.
void AddNameChar(std::string& name, char c) {
  if (name.size() < kDisplayNameMax) {
    name.push_back(c);
  }
}

// Text of a comment: runs of blanks become one.
void AddNameWords(std::string& name, std::string_view words) {
  for (const char c : words) {
    if (!IsBlank(c)) {
      AddNameChar(name, c);
    } else if (!name.empty() && name.back() != ' ') {
      AddNameChar(name, ' ');
    }
  }
}

std::string Trimmed(std::string text) {
  while (!text.empty() && text.back() == ' ') {
    text.pop_back();
  }
  return text;
}

// One value's reader. Every step returns false at the first fault; the list read so far
// stays, and the caller marks it incomplete.
class ListReader {
 public:
  explicit ListReader(std::string_view text) : text_(text) {}

  VHeaderAddressList read();

 private:
  bool atEnd() const { return pos_ >= text_.size(); }
  bool at(char c) const { return pos_ < text_.size() && text_[pos_] == c; }
  bool atAtom() const { return pos_ < text_.size() && IsAtomChar(text_[pos_]); }
  std::size_t foldingSpaceAt(std::size_t position) const;
  bool skipCFWS();
  bool skipComment();
  bool readQuoted(std::string* raw, std::string* unquoted);
  bool readLiteral(std::string& out);
  void readAtom(std::string& out);
  bool readPhrase(std::string& phrase);
  bool readLocalPart(std::string& localPart);
  bool readDomain(std::string& domain);
  bool readAddrSpec(VListedAddress& mailbox);
  bool readRoute();
  bool readAngleAddress(VListedAddress& mailbox);
  bool readEntry(bool inGroup);
  bool readGroupMembers();
  bool endOfEntry(bool inGroup) const { return atEnd() || at(',') || (inGroup && at(';')); }
  void closeGroup() {
    list_.entries.push_back({VListedAddress::Kind::kGroupEnd, {}, {}, {}});
    groupOpen_ = false;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  VHeaderAddressList list_;
  bool groupOpen_ = false;
  std::string* commentSink_ = nullptr;  // where comments go while an address is read bare
};

// The length of the folding white space at `position`: a blank, or a line end (CR LF or LF)
// that a blank follows (the blank is the next step). A line end without one ends the field,
// which a value never holds: it is no space.
std::size_t ListReader::foldingSpaceAt(std::size_t position) const {
  if (position >= text_.size()) {
    return 0;
  }
  if (IsBlank(text_[position])) {
    return 1;
  }
  std::size_t lineEnd = 0;
  if (text_.substr(position).starts_with("\r\n")) {
    lineEnd = 2;
  } else if (text_[position] == '\n') {
    lineEnd = 1;
  }
  const std::size_t after = position + lineEnd;
  return lineEnd > 0 && after < text_.size() && IsBlank(text_[after]) ? lineEnd : 0;
}

bool ListReader::skipCFWS() {
  for (;;) {
    if (const std::size_t space = foldingSpaceAt(pos_); space > 0) {
      pos_ += space;
    } else if (at('(')) {
      if (!skipComment()) {
        return false;
      }
    } else {
      return true;
    }
  }
}

// Comments nest; counting the depth instead of recursing keeps a peer's "((((..." from
// costing stack.
bool ListReader::skipComment() {
  std::string comment;
  std::size_t depth = 1;
  ++pos_;
  while (depth > 0) {
    if (atEnd()) {
      return false;
    }
    if (const std::size_t space = foldingSpaceAt(pos_); space > 0) {
      comment.push_back(IsBlank(text_[pos_]) ? text_[pos_] : ' ');
      pos_ += space;
      continue;
    }
    char c = text_[pos_];
    if (c == '\\') {
      if (pos_ + 1 >= text_.size() || !IsTextChar(text_[pos_ + 1])) {
        return false;
      }
      c = text_[++pos_];
    } else if (c == '(') {
      ++depth;
    } else if (c == ')' && --depth == 0) {
      ++pos_;
      break;
    } else if (!IsTextChar(c)) {
      return false;
    }
    comment.push_back(c);
    ++pos_;
  }
  if (commentSink_ != nullptr) {
    if (!commentSink_->empty()) {
      AddNameChar(*commentSink_, ' ');
    }
    AddNameWords(*commentSink_, comment);
  }
  return true;
}

// A quoted string: as written into `raw`, its content into `unquoted` (either may be null).
// A folded line end inside it is dropped, the blank after it kept.
bool ListReader::readQuoted(std::string* raw, std::string* unquoted) {
  auto add = [&](std::string_view written, char meant) {
    if (raw != nullptr) {
      raw->append(written);
    }
    if (unquoted != nullptr) {
      AddNameChar(*unquoted, meant);
    }
  };
  if (raw != nullptr) {
    raw->push_back('"');
  }
  ++pos_;
  for (;;) {
    if (atEnd()) {
      return false;
    }
    const char c = text_[pos_];
    if (const std::size_t space = foldingSpaceAt(pos_); space > 0 && !IsBlank(c)) {
      pos_ += space;
      continue;
    }
    if (c == '"') {
      ++pos_;
      if (raw != nullptr) {
        raw->push_back('"');
      }
      return true;
    }
    if (c == '\\') {
      if (pos_ + 1 >= text_.size() || !IsTextChar(text_[pos_ + 1])) {
        return false;
      }
      add(text_.substr(pos_, 2), text_[pos_ + 1]);
      pos_ += 2;
      continue;
    }
    if (!IsTextChar(c)) {
      return false;
    }
    add(text_.substr(pos_, 1), c);
    ++pos_;
  }
}

// "[...]", brackets included.
bool ListReader::readLiteral(std::string& out) {
  out.push_back('[');
  ++pos_;
  for (;;) {
    if (const std::size_t space = foldingSpaceAt(pos_); space > 0) {
      pos_ += space;
    } else if (at(']')) {
      out.push_back(']');
      ++pos_;
      return true;
    } else if (!atEnd() && IsDomainLiteralChar(text_[pos_])) {
      out.push_back(text_[pos_++]);
    } else {
      return false;
    }
  }
}

void ListReader::readAtom(std::string& out) {
  while (atAtom()) {
    out.push_back(text_[pos_++]);
  }
}

// Words up to '<', ':', ',', ';' or the end: a display name, a group's name, or an address
// written without angle brackets (read again as one when no '<' or ':' follows). Like mail
// readers, this takes '.' and '@' in a name ("ann@example.com <ann@example.com>").
bool ListReader::readPhrase(std::string& phrase) {
  for (;;) {
    const std::size_t before = pos_;
    if (!skipCFWS()) {
      return false;
    }
    if (atEnd() || at('<') || at(':') || at(',') || at(';')) {
      phrase = Trimmed(std::move(phrase));
      return true;
    }
    if (pos_ != before && !phrase.empty()) {
      AddNameChar(phrase, ' ');
    }
    if (at('"')) {
      if (!readQuoted(nullptr, &phrase)) {
        return false;
      }
    } else if (at('[')) {
      std::string literal;
      if (!readLiteral(literal)) {
        return false;
      }
      AddNameWords(phrase, literal);
    } else if (atAtom() || at('.') || at('@')) {
      AddNameChar(phrase, text_[pos_++]);
    } else {
      return false;
    }
  }
}

// Words joined by dots. Dots are taken as they come ("a..b", "a."): some providers hand out
// such names and mail readers show them; they change no domain.
bool ListReader::readLocalPart(std::string& localPart) {
  bool anyWord = false;
  bool lastWasWord = false;
  for (;;) {
    if (!skipCFWS()) {
      return false;
    }
    if (at('.')) {
      localPart.push_back('.');
      ++pos_;
      lastWasWord = false;
    } else if (lastWasWord) {
      break;  // two words need a dot between them
    } else if (at('"')) {
      if (!readQuoted(&localPart, nullptr)) {
        return false;
      }
      anyWord = lastWasWord = true;
    } else if (atAtom()) {
      readAtom(localPart);
      anyWord = lastWasWord = true;
    } else {
      break;
    }
    // Refused rather than cut: a cut local part names another mailbox.
    if (localPart.size() > kAddressStringMax) {
      return false;
    }
  }
  return anyWord;
}

// A domain literal, or atoms joined by single dots (blanks and comments around the dots are
// the obsolete form). No empty label and no final dot: "bank.example." is not the name a
// reader shows as bank.example.
bool ListReader::readDomain(std::string& domain) {
  if (!skipCFWS()) {
    return false;
  }
  if (at('[')) {
    return readLiteral(domain) && domain.size() <= kAddressStringMax && skipCFWS();
  }
  for (;;) {
    if (!atAtom()) {
      return false;
    }
    readAtom(domain);
    if (domain.size() > kAddressStringMax || !skipCFWS()) {
      return false;
    }
    if (!at('.')) {
      return true;
    }
    domain.push_back('.');
    ++pos_;
    if (!skipCFWS()) {
      return false;
    }
  }
}

bool ListReader::readAddrSpec(VListedAddress& mailbox) {
  if (!readLocalPart(mailbox.localPart)) {
    return false;
  }
  if (!at('@')) {
    return true;  // a local name alone: which domain it means is the caller's business
  }
  ++pos_;
  return readDomain(mailbox.domain);
}

// obs-route (RFC 5322 4.4): "@relay1,@relay2:" before the address. Read and dropped.
bool ListReader::readRoute() {
  bool anyRelay = false;
  for (;;) {
    if (!skipCFWS()) {
      return false;
    }
    if (at(',')) {
      ++pos_;
    } else if (at('@')) {
      ++pos_;
      std::string relay;
      if (!readDomain(relay)) {
        return false;
      }
      anyRelay = true;
    } else if (at(':') && anyRelay) {
      ++pos_;
      return true;
    } else {
      return false;
    }
  }
}

bool ListReader::readAngleAddress(VListedAddress& mailbox) {
  ++pos_;  // '<'
  if (!skipCFWS()) {
    return false;
  }
  if ((at('@') || at(',')) && !readRoute()) {
    return false;
  }
  if (!readAddrSpec(mailbox) || !skipCFWS() || !at('>')) {
    return false;
  }
  ++pos_;
  return true;
}

bool ListReader::readEntry(bool inGroup) {
  const std::size_t start = pos_;
  VListedAddress entry;
  if (!readPhrase(entry.name)) {
    return false;
  }
  if (at('<')) {
    if (!readAngleAddress(entry) || !skipCFWS() || !endOfEntry(inGroup)) {
      return false;
    }
    list_.entries.push_back(std::move(entry));
    return true;
  }
  if (at(':')) {
    if (inGroup || entry.name.empty()) {
      return false;  // groups do not nest, and a group has a name
    }
    ++pos_;
    entry.kind = VListedAddress::Kind::kGroupStart;
    list_.entries.push_back(std::move(entry));
    groupOpen_ = true;
    return readGroupMembers();
  }
  // An address without angle brackets: read again from the start, with the comments around
  // it as its name ("ann@example.com (Ann)").
  pos_ = start;
  VListedAddress mailbox;
  std::string comments;
  commentSink_ = &comments;
  const bool read = readAddrSpec(mailbox) && skipCFWS();
  commentSink_ = nullptr;
  if (!read || !endOfEntry(inGroup)) {
    return false;
  }
  mailbox.name = Trimmed(std::move(comments));
  list_.entries.push_back(std::move(mailbox));
  return true;
}

// After "name:": members up to ';'. A value that ends inside the group closes it, as the
// readers that show such a group do.
bool ListReader::readGroupMembers() {
  for (;;) {
    const std::size_t entryStart = pos_;  // comments before an address are its name
    if (!skipCFWS()) {
      return false;
    }
    if (atEnd()) {
      closeGroup();
      return true;
    }
    if (at(';')) {
      ++pos_;
      closeGroup();
      return skipCFWS() && endOfEntry(false);
    }
    if (at(',')) {
      ++pos_;
      continue;
    }
    pos_ = entryStart;
    if (!readEntry(true)) {
      return false;
    }
  }
}

VHeaderAddressList ListReader::read() {
  for (;;) {
    const std::size_t entryStart = pos_;  // comments before an address are its name
    if (!skipCFWS()) {
      break;
    }
    if (atEnd()) {
      return std::move(list_);
    }
    if (at(',')) {
      ++pos_;  // an empty element of the obsolete list syntax
      continue;
    }
    pos_ = entryStart;
    if (!readEntry(false)) {
      break;
    }
  }
  list_.complete = false;
  if (groupOpen_) {
    closeGroup();
  }
  return std::move(list_);
}

// The end of the field starting at `start`: after its first line and the lines after it
// that start with a blank.
std::size_t FieldEnd(std::string_view block, std::size_t start) {
  std::size_t end = start;
  for (;;) {
    const std::size_t lineEnd = block.find('\n', end);
    if (lineEnd == std::string_view::npos) {
      return block.size();
    }
    end = lineEnd + 1;
    if (end >= block.size() || !IsBlank(block[end])) {
      return end;
    }
  }
}

}  // namespace

VHeaderAddressList ReadAddressList(std::string_view value) {
  return ListReader(value).read();
}

VHeaderAddresses ReadHeaderAddresses(std::string_view headerBlock, std::string_view name) {
  VHeaderAddresses found;
  std::size_t at = 0;
  while (at < headerBlock.size() && headerBlock[at] != '\r' && headerBlock[at] != '\n') {
    const std::size_t end = FieldEnd(headerBlock, at);
    std::string_view value = headerBlock.substr(at, end - at);
    at = end;
    if (!CheckRFCKey(value, name)) {
      continue;
    }
    // The line end that closes the field is not part of its value.
    if (value.ends_with('\n')) {
      value.remove_suffix(1);
    }
    if (value.ends_with('\r')) {
      value.remove_suffix(1);
    }
    ++found.fields;
    VHeaderAddressList list = ReadAddressList(value);
    found.list.complete = found.list.complete && list.complete;
    for (VListedAddress& entry : list.entries) {
      found.list.entries.push_back(std::move(entry));
    }
  }
  return found;
}
