/*
 * Reads the arguments of one whole IMAP command and writes the pieces of responses. A VIMAPScanner
 * keeps a position in the command text. Each reader skips blanks, returns none when its form is
 * not there, and leaves the position where it stopped, so callers try the readers in turn.
 * Literals are read from the command itself, where CR LF and the data follow the announcement. The
 * table of flag names is shared: readFlag uses it to match names from clients, and FlagList uses
 * it to set the order of its output.
 */
#include "access/VIMAPSyntax.h"

#include <algorithm>
#include <array>

#include "core/VCharsets.h"

namespace {

// Folds ASCII letters only; bytes above 127 pass unchanged, so SameLetters ignores letter case
// only in ASCII.
char LowerCase(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Sizes are compared first, so "UI" never matches "UID". Command keys and flag names are compared
// with this.
bool SameLetters(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return LowerCase(x) == LowerCase(y);
         });
}

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// Above the blank, below DEL, and not one of `specials`.
bool IsAtomChar(char c, std::string_view specials) {
  // The cast to unsigned keeps bytes above 127 out of the atom instead of letting them turn
  // negative.
  const auto byte = static_cast<unsigned char>(c);
  return byte > 0x20 && byte < 0x7F && specials.find(c) == std::string_view::npos;
}

struct VFlagName {
  std::string_view name;
  messageFlags bit;
};

// The order of the flags in a flag list written by the server.
constexpr std::array<VFlagName, 6> kFlagNames = {{
    {"\\Seen", kSeen},
    {"\\Deleted", kDeleted},
    {"\\Flagged", kFlagged},
    {"\\Draft", kDraft},
    {"\\Answered", kAnswered},
    {"\\Recent", kMarkedRecent},
}};

// atomSpecials plus "]", used for keyword names in readFlag.
constexpr std::string_view kKeywordSpecials = "(){%*\"\\]";

}  // namespace

// "{n}" needs at least three characters. For "A APPEND x {12+}" the count text is "12+", which
// gives a count of 12 and a non-synchronizing literal.
std::optional<VIMAPLiteral> TrailingLiteral(std::string_view line) {
  if (line.size() < 3 || line.back() != '}') {
    return std::nullopt;
  }
  const std::size_t open = line.rfind('{');
  if (open == std::string_view::npos) {
    return std::nullopt;
  }
  // The text between the last "{" and the final "}". For "x {12}", open is 2 and the size is 6, so
  // this is substr(3, 2), which is "12".
  std::string_view count = line.substr(open + 1, line.size() - open - 2);
  VIMAPLiteral literal;
  if (!count.empty() && count.back() == '+') {
    literal.synchronizing = false;
    count.remove_suffix(1);
  }
  // Eighteen digits are at most 10^18 - 1, below 2^64, so the sum in the loop below cannot
  // overflow.
  if (count.empty() || count.size() > 18 || !std::all_of(count.begin(), count.end(), IsDigit)) {
    return std::nullopt;
  }
  for (const char c : count) {
    literal.count = literal.count * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return literal;
}

bool AnnouncesAppendMessage(std::string_view command) {
  VIMAPScanner scanner(command);
  if (!scanner.readTag() || !scanner.checkKey("APPEND") || !scanner.readAString()) {
    return false;  // also when the mailbox name is the literal announced
  }
  if (scanner.peek() == '(' && !scanner.readFlagSet()) {
    return false;
  }
  if (scanner.peek() == '"' && !scanner.readQuoted()) {
    return false;
  }
  scanner.peek();  // past the blanks
  const std::string_view rest = scanner.rest();
  // What is left must be only the announcement: one "}", and that one is the last character.
  return rest.starts_with('{') && rest.find('}') == rest.size() - 1 &&
         TrailingLiteral(rest).has_value();
}

// With nothing in use (largest 0), no value matches, not even "*".
bool VIMAPSequenceSet::contains(std::uint32_t value, std::uint32_t largest) const {
  if (largest == 0) {
    return false;
  }
  for (const VIMAPRange& range : ranges) {
    // A 0 stands for "*". For "5:*" with largest 3, low is 5 and high is 3; after the swap the
    // range is 3..5, so 3 matches.
    std::uint32_t low = range.first == 0 ? largest : range.first;
    std::uint32_t high = range.last == 0 ? largest : range.last;
    if (low > high) {
      std::swap(low, high);
    }
    if (value >= low && value <= high) {
      return true;
    }
  }
  return false;
}

void VIMAPScanner::skipBlanks() {
  while (pos_ < text_.size() && text_[pos_] == ' ') {
    ++pos_;
  }
}

// No blanks are skipped. A tag must be followed by a blank, so a command that is only "A1" fails
// because end reaches the size.
std::optional<std::string> VIMAPScanner::readTag() {
  std::size_t end = pos_;
  while (end < text_.size() && IsAtomChar(text_[end], badTagSymbols)) {
    ++end;
  }
  if (end == pos_ || end - pos_ > kTagMax || end >= text_.size() || text_[end] != ' ') {
    return std::nullopt;
  }
  std::string tag(text_.substr(pos_, end - pos_));
  pos_ = end;
  return tag;
}

bool VIMAPScanner::atEnd() {
  skipBlanks();
  return pos_ >= text_.size();
}

// "[" and "]" may follow the word, so checkKey("BODY") succeeds on "BODY[TEXT]". checkKey("UID")
// fails on "UIDNEXT" because "N" is an atom character.
bool VIMAPScanner::checkKey(std::string_view word) {
  skipBlanks();
  if (!SameLetters(text_.substr(pos_, word.size()), word)) {
    return false;
  }
  const std::size_t end = pos_ + word.size();
  if (end < text_.size() && IsAtomChar(text_[end], atomSpecials) && text_[end] != '[' &&
      text_[end] != ']') {
    return false;
  }
  pos_ = end;
  skipBlanks();
  return true;
}

bool VIMAPScanner::checkSymbol(char symbol) {
  skipBlanks();
  return checkSymbolHere(symbol);
}

char VIMAPScanner::peek() {
  skipBlanks();
  return pos_ < text_.size() ? text_[pos_] : '\0';
}

bool VIMAPScanner::checkSymbolHere(char symbol) {
  if (pos_ < text_.size() && text_[pos_] == symbol) {
    ++pos_;
    return true;
  }
  return false;
}

std::optional<std::string> VIMAPScanner::readAtom(std::string_view specials) {
  skipBlanks();
  const std::size_t start = pos_;
  while (pos_ < text_.size() && IsAtomChar(text_[pos_], specials)) {
    ++pos_;
  }
  if (pos_ == start) {
    return std::nullopt;
  }
  return std::string(text_.substr(start, pos_ - start));
}

std::optional<std::string> VIMAPScanner::readQuoted() {
  skipBlanks();
  if (!checkSymbolHere('"')) {
    return std::nullopt;
  }
  std::string text;
  while (pos_ < text_.size()) {
    char c = text_[pos_++];
    if (c == '"') {
      return text;
    }
    if (c == '\r' || c == '\n' || c == '\0') {
      return std::nullopt;
    }
    if (c == '\\') {
      if (pos_ >= text_.size() || (text_[pos_] != '\\' && text_[pos_] != '"')) {
        return std::nullopt;
      }
      c = text_[pos_++];
    }
    text += c;
  }
  return std::nullopt;
}

// The literal starting here must be the one that ends its line. The check on the first "}" rejects
// "{5} x {3}", where TrailingLiteral would find the later "{3}".
std::optional<std::string> VIMAPScanner::readLiteral() {
  skipBlanks();
  // The announcement ends its line, so the CR LF before the data must follow at once.
  const std::size_t lineEnd = text_.find("\r\n", pos_);
  if (pos_ >= text_.size() || text_[pos_] != '{' || lineEnd == std::string_view::npos) {
    return std::nullopt;
  }
  const std::optional<VIMAPLiteral> literal = TrailingLiteral(text_.substr(pos_, lineEnd - pos_));
  if (!literal || text_.substr(pos_, lineEnd - pos_).find('}') != lineEnd - pos_ - 1) {
    return std::nullopt;
  }
  const std::size_t dataStart = lineEnd + 2;
  // The count is compared with the bytes that remain rather than added to dataStart, so a huge
  // count cannot overflow. dataStart is never past the end, because CR LF was found.
  if (literal->count > text_.size() - dataStart) {
    return std::nullopt;
  }
  pos_ = dataStart + literal->count;
  return std::string(text_.substr(dataStart, literal->count));
}

std::optional<std::string> VIMAPScanner::readString() {
  skipBlanks();
  if (pos_ < text_.size() && text_[pos_] == '"') {
    return readQuoted();
  }
  if (pos_ < text_.size() && text_[pos_] == '{') {
    return readLiteral();
  }
  return std::nullopt;
}

std::optional<std::string> VIMAPScanner::readAString() {
  skipBlanks();
  if (pos_ < text_.size() && (text_[pos_] == '"' || text_[pos_] == '{')) {
    return readString();
  }
  return readAtom(atomSpecials);
}

std::optional<std::string> VIMAPScanner::readListString() {
  skipBlanks();
  if (pos_ < text_.size() && (text_[pos_] == '"' || text_[pos_] == '{')) {
    return readString();
  }
  return readAtom(listSpecials);
}

std::optional<std::string> VIMAPScanner::readMailboxName() {
  std::optional<std::string> name = readAString();
  return name ? std::optional<std::string>(MailboxNameFromWire(*name)) : std::nullopt;
}

std::optional<std::string> VIMAPScanner::readMailboxPattern() {
  std::optional<std::string> pattern = readListString();
  return pattern ? std::optional<std::string>(MailboxNameFromWire(*pattern)) : std::nullopt;
}

namespace {

// Printable ASCII without "&" is the same in both forms.
bool SameInBothForms(std::string_view name) {
  // Such a name reads the same in modified UTF-7 and in UTF-8, so no conversion is needed.
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return c >= ' ' && c < 0x7F && c != '&'; });
}

}  // namespace

std::string MailboxNameFromWire(std::string_view name) {
  if (SameInBothForms(name)) {
    return std::string(name);
  }
  return MailboxNameFromModifiedUTF7(name).value_or(std::string(name));
}

std::string MailboxNameToWire(std::string_view name) {
  if (SameInBothForms(name)) {
    return std::string(name);
  }
  return MailboxNameToModifiedUTF7(name).value_or(std::string(name));
}

// The value is checked after each digit, so it is at most UINT32_MAX before the next multiply, and
// the 64-bit value never overflows. "4294967296" gives none.
std::optional<std::uint32_t> VIMAPScanner::readNumber() {
  skipBlanks();
  std::uint64_t value = 0;
  const std::size_t start = pos_;
  while (pos_ < text_.size() && IsDigit(text_[pos_])) {
    value = value * 10 + static_cast<std::uint64_t>(text_[pos_++] - '0');
    if (value > UINT32_MAX) {
      return std::nullopt;
    }
  }
  if (pos_ == start) {
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

std::optional<std::uint64_t> VIMAPScanner::readModSeq() {
  skipBlanks();
  std::uint64_t value = 0;
  const std::size_t start = pos_;
  while (pos_ < text_.size() && IsDigit(text_[pos_])) {
    // Checked before the multiply: a value at most (max - 9) / 10 stays at most
    // kLargestModSeqValue after times ten plus a digit.
    if (value > (kLargestModSeqValue - 9) / 10) {
      return std::nullopt;
    }
    value = value * 10 + static_cast<std::uint64_t>(text_[pos_++] - '0');
  }
  if (pos_ == start) {
    return std::nullopt;
  }
  return value;
}

std::optional<messageFlags> VIMAPScanner::readFlag(std::vector<std::string>* keywords) {
  skipBlanks();
  // A leading backslash marks a system flag, whose name is read with atomSpecials. Without it the
  // name is a keyword.
  const bool system = checkSymbolHere('\\');
  // "]" ends an atom in responses (resp-specials): a keyword holding one could not be
  // listed in PERMANENTFLAGS.
  const std::optional<std::string> name = readAtom(system ? atomSpecials : kKeywordSpecials);
  if (!name) {
    return std::nullopt;
  }
  if (!system) {
    if (keywords != nullptr) {
      keywords->push_back(*name);
    }
    // A keyword sets no bit; it is only collected.
    return messageFlags{0};
  }
  for (const VFlagName& flag : kFlagNames) {
    if (SameLetters(flag.name.substr(1), *name)) {
      // \Recent is recognised but contributes no bit. An unknown system flag also yields 0 below.
      return flag.bit == kMarkedRecent ? messageFlags{0} : flag.bit;
    }
  }
  return messageFlags{0};
}

std::optional<messageFlags> VIMAPScanner::readFlagSet(std::vector<std::string>* keywords) {
  // Without "(" the argument is a single flag.
  if (!checkSymbol('(')) {
    return readFlag(keywords);
  }
  messageFlags flags = 0;
  // "()" gives 0. A list with no ")" fails when readFlag finds no atom at the end.
  while (!checkSymbol(')')) {
    const std::optional<messageFlags> flag = readFlag(keywords);
    if (!flag) {
      return std::nullopt;
    }
    flags = static_cast<messageFlags>(flags | *flag);
  }
  return flags;
}

std::optional<std::uint32_t> VIMAPScanner::readSequenceNumber() {
  // "*" becomes 0, the VIMAPRange marker; a written 0 is refused below.
  if (checkSymbolHere('*')) {
    return 0;
  }
  // Checked here because readNumber skips blanks; without it "1: 5" would be accepted.
  if (pos_ >= text_.size() || !IsDigit(text_[pos_])) {
    return std::nullopt;
  }
  const std::optional<std::uint32_t> number = readNumber();
  if (!number || *number == 0) {
    return std::nullopt;
  }
  return number;
}

std::optional<VIMAPSequenceSet> VIMAPScanner::readSequenceSet() {
  skipBlanks();
  VIMAPSequenceSet set;
  do {
    VIMAPRange range;
    const std::optional<std::uint32_t> first = readSequenceNumber();
    if (!first) {
      return std::nullopt;
    }
    range.first = range.last = *first;
    if (checkSymbolHere(':')) {
      const std::optional<std::uint32_t> last = readSequenceNumber();
      if (!last) {
        return std::nullopt;
      }
      range.last = *last;
    }
    set.ranges.push_back(range);
  } while (checkSymbolHere(','));
  // A set runs up to a blank, a closing parenthesis or the end.
  if (pos_ < text_.size() && text_[pos_] != ' ' && text_[pos_] != ')') {
    return std::nullopt;
  }
  return set;
}

bool ShouldBeQuoted(std::string_view text) {
  // An atom cannot be empty, so the empty text needs quotes.
  return text.empty() ||
         !std::all_of(text.begin(), text.end(), [](char c) { return IsAtomChar(c, atomSpecials); });
}

std::string QuotedString(std::string_view text) {
  std::string quoted = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      quoted += '\\';
    }
    quoted += c;
  }
  quoted += '"';
  return quoted;
}

std::string AString(std::string_view text) {
  // The view of length 3 includes the NUL. A quoted string cannot carry CR, LF or NUL (readQuoted
  // refuses them), so such text goes as a literal.
  if (text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
    return "{" + std::to_string(text.size()) + "}\r\n" + std::string(text);
  }
  return ShouldBeQuoted(text) ? QuotedString(text) : std::string(text);
}

// Only runs that rise by one are merged: {3, 4, 5, 9} gives "3:5,9", and {5, 4} gives "5,4".
std::string UIDSetText(const std::vector<std::uint32_t>& values) {
  std::string text;
  for (std::size_t first = 0; first < values.size();) {
    std::size_t last = first;
    while (last + 1 < values.size() && values[last + 1] == values[last] + 1) {
      ++last;
    }
    if (!text.empty()) {
      text += ',';
    }
    text += std::to_string(values[first]);
    if (last > first) {
      text += ':' + std::to_string(values[last]);
    }
    first = last + 1;
  }
  return text;
}

// kSeen | kFlagged gives "(\Seen \Flagged)", in the order of kFlagNames.
std::string FlagList(messageFlags flags) {
  std::string list = "(";
  for (const VFlagName& flag : kFlagNames) {
    if ((flags & flag.bit) != 0) {
      if (list.size() > 1) {
        list += ' ';
      }
      list += flag.name;
    }
  }
  list += ')';
  return list;
}

std::string FlagList(messageFlags flags, messageKeywords keywords,
                     const std::vector<std::string>& names) {
  // Keywords are inserted before the closing ")". A size above 2 means the list already holds a
  // name, so a blank goes first: "()" becomes "(work)", then "(work junk)".
  std::string list = FlagList(flags);
  // The loop ends at the shorter of names and kKeywordSlots; with no keyword bits set, nothing is
  // added.
  for (std::size_t bit = 0; bit < names.size() && bit < kKeywordSlots && keywords != 0; ++bit) {
    if ((keywords & (messageKeywords{1} << bit)) != 0 && !names[bit].starts_with('\\')) {
      list.insert(list.size() - 1, list.size() > 2 ? " " + names[bit] : names[bit]);
    }
  }
  return list;
}

std::string DefinedFlagList(const std::vector<std::string>& names, bool permanent) {
  // The five system flags in a fixed order; \Recent is not listed.
  std::string list = "(\\Answered \\Flagged \\Deleted \\Seen \\Draft";
  for (const std::string& name : names) {
    if (!name.starts_with('\\')) {
      list += " " + name;
    }
  }
  return list + (permanent ? " \\*)" : ")");
}

// An empty tag gives an untagged "*" line, and a negative number is left out: ("", 3, "EXISTS",
// "") gives "* 3 EXISTS" CR LF.
std::string ResponseLine(std::string_view tag, std::int64_t number, std::string_view word,
                         std::string_view text) {
  std::string line = tag.empty() ? std::string("*") : std::string(tag);
  if (number >= 0) {
    line += ' ';
    line += std::to_string(number);
  }
  line += ' ';
  line += word;
  if (!text.empty()) {
    line += ' ';
    line += text;
  }
  line += "\r\n";
  return line;
}
