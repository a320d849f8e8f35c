/*
 * Parses the keys of an IMAP SEARCH into a VSearchKey tree and tests messages against it. Reading
 * refuses trees nested too deep, search strings too long and too many heavy keys, recording the
 * reason in a VReading, and each AND list puts its cheap keys before the heavy ones that must read
 * the message. Matching walks the tree for each message; header and text keys share per-message
 * caches in VSearchMessageTexts when the caller provides them, and all BODY and TEXT keys of a
 * command are looked for in one pass over the MIME parts by VTextsSearch, which decodes and
 * lower-cases each line once.
 */
#include "access/VIMAPSearch.h"

#include <algorithm>
#include <array>
#include <functional>
#include <memory>
#include <string_view>
#include <utility>

#include "core/VUtilities_Text.h"
#include "queue/VRFC822.h"

namespace {

// Seconds in a day; dates are compared by the start of their day, a time less its remainder modulo
// kDay.
constexpr std::uint32_t kDay = 86400;

using Kind = VSearchKey::Kind;

struct VFlagKey {
  std::string_view keyword;
  messageFlags flag;
  int modifier;
};

// Modifier 1 matches a message with the flag set, 0 a message without it.
constexpr std::array<VFlagKey, 12> kFlagKeys = {{
    {"ANSWERED", kAnswered, 1},
    {"UNANSWERED", kAnswered, 0},
    {"DELETED", kDeleted, 1},  // the stored \Deleted, seen by every session
    {"UNDELETED", kDeleted, 0},
    {"DRAFT", kDraft, 1},
    {"UNDRAFT", kDraft, 0},
    {"FLAGGED", kFlagged, 1},
    {"UNFLAGGED", kFlagged, 0},
    {"SEEN", kSeen, 1},
    {"UNSEEN", kSeen, 0},
    {"RECENT", kMarkedRecent, 1},
    {"OLD", kMarkedRecent, 0},
}};

struct VDateKey {
  std::string_view keyword;
  Kind kind;
  int modifier;
};

// The modifier is a mask of the bits DayMatches sets: 1 before the day, 2 on it, 4 after it;
// SINCE's 6 means on or after.
constexpr std::array<VDateKey, 6> kDateKeys = {{
    {"BEFORE", Kind::kInternalDate, 1},
    {"ON", Kind::kInternalDate, 2},
    {"SINCE", Kind::kInternalDate, 6},
    {"SENTBEFORE", Kind::kSentDate, 1},
    {"SENTON", Kind::kSentDate, 2},
    {"SENTSINCE", Kind::kSentDate, 6},
}};

constexpr std::array<std::string_view, 5> kHeaderKeys = {"BCC", "CC", "FROM", "SUBJECT", "TO"};

// What reading one command has met so far.
struct VReading {
  // Keys that must read the message, counted against kSearchHeavyKeysMax.
  std::size_t heavyKeys = 0;
  // Numbers BODY and TEXT keys in reading order; each number is the key's slot in the shared text
  // results.
  std::size_t textKeys = 0;
  std::string_view refusal;  // a limit was passed
};

std::optional<VSearchKey> ReadKey(VIMAPScanner& scanner, VReading& reading, std::size_t depth);

// A search text within kSearchStringMax; counts a heavy key against kSearchHeavyKeysMax.
std::optional<std::string> ReadSearchText(VIMAPScanner& scanner, VReading& reading) {
  std::optional<std::string> text = scanner.readAString();
  if (!text) {
    return std::nullopt;
  }
  // Setting refusal, unlike a plain failure to read, names the limit that was passed.
  if (text->size() > kSearchStringMax) {
    reading.refusal = tSearchStringTooLong;
    return std::nullopt;
  }
  if (++reading.heavyKeys > kSearchHeavyKeysMax) {
    reading.refusal = tTooManySearchKeys;
    return std::nullopt;
  }
  return text;
}

VSearchKey Key(Kind kind, int modifier = 0, bool heavy = false) {
  VSearchKey key;
  key.kind = kind;
  key.modifier = modifier;
  key.isHeavy = heavy;
  return key;
}

// Cheap keys first, each group in the order given; a mixed list counts as heavy.
void OrderList(VSearchKey& list) {
  // The all_of in SearchMatches stops at the first operand that fails, so a cheap flag test can
  // spare reading the message for a header or text key.
  std::stable_partition(list.operands.begin(), list.operands.end(),
                        [](const VSearchKey& key) { return !key.isHeavy; });
  list.isHeavy = std::any_of(list.operands.begin(), list.operands.end(),
                             [](const VSearchKey& key) { return key.isHeavy; });
}

std::optional<VSearchKey> ReadList(VIMAPScanner& scanner, VReading& reading, bool parenthesised,
                                   std::size_t depth) {
  VSearchKey list = Key(Kind::kList);
  for (;;) {
    if (parenthesised ? scanner.checkSymbol(')') : scanner.atEnd()) {
      break;
    }
    if (scanner.atEnd()) {
      return std::nullopt;  // "(" never closed
    }
    std::optional<VSearchKey> key = ReadKey(scanner, reading, depth);
    if (!key) {
      return std::nullopt;
    }
    list.operands.push_back(std::move(*key));
  }
  // An empty "()" is refused, but an empty unparenthesised list is accepted and, having no
  // operands, matches every message.
  if (parenthesised && list.operands.empty()) {
    return std::nullopt;
  }
  OrderList(list);
  return list;
}

std::optional<VSearchKey> ReadDate(VIMAPScanner& scanner, Kind kind, int modifier) {
  const std::optional<std::string> text = scanner.readAString();
  // A missing or unreadable date gives 0 and is refused.
  const std::uint32_t date = text ? ReadIMAPDateFromBuffer(*text) : 0;
  if (date == 0) {
    return std::nullopt;
  }
  // Sent dates are heavy because they need the header fields; the internal date is in the entry
  // itself.
  VSearchKey key = Key(kind, modifier, kind == Kind::kSentDate);
  // Truncated to the start of its day: 200000 becomes 172800.
  key.data = date - date % kDay;
  return key;
}

std::optional<VSearchKey> ReadHeaderKey(VIMAPScanner& scanner, VReading& reading,
                                        std::string field) {
  std::optional<std::string> text = ReadSearchText(scanner, reading);
  if (!text) {
    return std::nullopt;
  }
  VSearchKey key = Key(Kind::kHeader, 0, true);
  key.parm = std::move(field);
  key.parm2 = std::move(*text);
  return key;
}

// `depth` counts the lists, NOT and OR around the key: a tree deeper than the limit is
// refused, so that neither reading nor testing it can exhaust the thread's stack.
std::optional<VSearchKey> ReadKey(VIMAPScanner& scanner, VReading& reading, std::size_t depth) {
  // A failure here leaves refusal empty.
  if (depth >= kSearchNestingMax) {
    return std::nullopt;
  }
  if (scanner.checkSymbol('(')) {
    return ReadList(scanner, reading, true, depth + 1);
  }
  const char next = scanner.peek();
  // A leading "*" or digit can only start a set of message numbers.
  if (next == '*' || (next >= '0' && next <= '9')) {
    std::optional<VIMAPSequenceSet> set = scanner.readSequenceSet();
    if (!set) {
      return std::nullopt;
    }
    VSearchKey key = Key(Kind::kSet);
    key.set = std::move(*set);
    return key;
  }
  if (scanner.checkKey("ALL")) {
    // ALL becomes an empty list, which matches every message.
    return Key(Kind::kList);
  }
  for (const VFlagKey& flagKey : kFlagKeys) {
    if (scanner.checkKey(flagKey.keyword)) {
      VSearchKey key = Key(Kind::kFlag, flagKey.modifier);
      key.flag = flagKey.flag;
      return key;
    }
  }
  const bool keyword = scanner.checkKey("KEYWORD");
  if (keyword || scanner.checkKey("UNKEYWORD")) {
    std::optional<std::string> name = scanner.readAtom();
    if (!name) {
      return std::nullopt;
    }
    VSearchKey key = Key(Kind::kKeyword, keyword ? 1 : 0);
    key.parm = std::move(*name);
    return key;
  }
  if (scanner.checkKey("MODSEQ")) {
    // The optional entry name and type (RFC 7162) are read and left aside: every
    // flag of a message shares its one mod-sequence.
    if (scanner.peek() == '"' && (!scanner.readQuoted() || !scanner.readAtom())) {
      return std::nullopt;
    }
    const std::optional<std::uint64_t> modSeq = scanner.readModSeq();
    if (!modSeq) {
      return std::nullopt;
    }
    VSearchKey key = Key(Kind::kModSeq);
    key.modSeq = *modSeq;
    return key;
  }
  if (scanner.checkKey("NEW")) {
    return Key(Kind::kNew);
  }
  for (const VDateKey& dateKey : kDateKeys) {
    if (scanner.checkKey(dateKey.keyword)) {
      // Sent-date keys count as heavy before their date is read; internal-date keys do not count.
      if (dateKey.kind == Kind::kSentDate && ++reading.heavyKeys > kSearchHeavyKeysMax) {
        reading.refusal = tTooManySearchKeys;
        return std::nullopt;
      }
      return ReadDate(scanner, dateKey.kind, dateKey.modifier);
    }
  }
  for (const std::string_view field : kHeaderKeys) {
    if (scanner.checkKey(field)) {
      return ReadHeaderKey(scanner, reading, std::string(field));
    }
  }
  if (scanner.checkKey("HEADER")) {
    const std::optional<std::string> field = scanner.readAString();
    // The field name is held to the same length limit as a search text; an empty or unreadable
    // name fails as syntax.
    if (field && field->size() > kSearchStringMax) {
      reading.refusal = tSearchStringTooLong;
      return std::nullopt;
    }
    return field && !field->empty() ? ReadHeaderKey(scanner, reading, *field) : std::nullopt;
  }
  const bool larger = scanner.checkKey("LARGER");
  if (larger || scanner.checkKey("SMALLER")) {
    const std::optional<std::uint32_t> size = scanner.readNumber();
    if (!size) {
      return std::nullopt;
    }
    // Both comparisons are strict: LARGER 100 does not match a message of exactly 100 bytes.
    VSearchKey key = Key(Kind::kSize, larger ? 1 : -1);
    key.data = *size;
    return key;
  }
  const bool body = scanner.checkKey("BODY");
  if (body || scanner.checkKey("TEXT")) {
    std::optional<std::string> text = ReadSearchText(scanner, reading);
    if (!text) {
      return std::nullopt;
    }
    // Modifier 0 is BODY and 1 is TEXT; only TEXT keys also look at header lines.
    VSearchKey key = Key(Kind::kText, body ? 0 : 1, true);
    key.parm = std::move(*text);
    // The first BODY or TEXT key read gets 0, the next 1, and so on; CollectTextKeys and the
    // cached results are indexed by this.
    key.data = static_cast<std::uint32_t>(reading.textKeys++);
    return key;
  }
  if (scanner.checkKey("NOT")) {
    std::optional<VSearchKey> operand = ReadKey(scanner, reading, depth + 1);
    if (!operand) {
      return std::nullopt;
    }
    // NOT and OR are heavy when any operand is, so OrderList moves them behind cheap keys.
    VSearchKey key = Key(Kind::kNot, 0, operand->isHeavy);
    key.operands.push_back(std::move(*operand));
    return key;
  }
  if (scanner.checkKey("OR")) {
    std::optional<VSearchKey> first = ReadKey(scanner, reading, depth + 1);
    // The second operand is read only when the first was.
    std::optional<VSearchKey> second = first ? ReadKey(scanner, reading, depth + 1) : std::nullopt;
    if (!second) {
      return std::nullopt;
    }
    VSearchKey key = Key(Kind::kOr, 0, first->isHeavy || second->isHeavy);
    key.operands.push_back(std::move(*first));
    key.operands.push_back(std::move(*second));
    return key;
  }
  if (scanner.checkKey("UID")) {
    std::optional<VIMAPSequenceSet> set = scanner.readSequenceSet();
    if (!set) {
      return std::nullopt;
    }
    VSearchKey key = Key(Kind::kSet);
    key.set = std::move(*set);
    key.byUID = true;
    return key;
  }
  // Any other word is not a search key.
  return std::nullopt;
}

// Bit 1 when `day` is before the key's day, 2 on it, 4 after it.
bool DayMatches(std::uint32_t time, const VSearchKey& key) {
  // Example: SINCE (modifier 6) on the key's own day sets bit 2, and 6 & 2 is nonzero, so it
  // matches; a day earlier sets bit 1 and does not.
  const std::uint32_t day = time - time % kDay;
  const int bit = day < key.data ? 1 : day == key.data ? 2 : 4;
  return (key.modifier & bit) != 0;
}

// The message's header fields, read once per message when the keys share a cache.
std::optional<std::vector<std::string>> HeaderFields(const VSearchMessage& message) {
  if (message.texts == nullptr) {
    // Without a cache the fields are read again for each key that asks.
    return ReadHeaderFields(*message.reader, 0);
  }
  if (!message.texts->headerFields) {
    // A failed read is cached as no fields, so later keys of the same message do not read again
    // and simply match nothing.
    message.texts->headerFields =
        ReadHeaderFields(*message.reader, 0).value_or(std::vector<std::string>{});
  }
  return message.texts->headerFields;
}

bool HeaderMatches(const VSearchKey& key, const VSearchMessage& message) {
  const std::optional<std::vector<std::string>> fields = HeaderFields(message);
  if (!fields) {
    return false;
  }
  for (const std::string& field : *fields) {
    std::string_view value = field;
    // Only fields that CheckRFCKey accepts for the key's field name are compared.
    if (!CheckRFCKey(value, key.parm)) {
      continue;
    }
    // Header searches compare the decoded text: a client sends what the user sees.
    const bool encoded = value.find("=?") != std::string_view::npos;
    if (MatchFilterText(encoded ? DecodeHeaderWords(value) : value, key.parm2)) {
      return true;
    }
  }
  return false;
}

bool SentDateMatches(const VSearchKey& key, const VSearchMessage& message) {
  const std::optional<std::vector<std::string>> fields = HeaderFields(message);
  if (!fields) {
    return false;
  }
  for (const std::string& field : *fields) {
    std::string_view value = field;
    // The first Date field that parses decides; fields that do not parse are passed over, and none
    // at all is no match.
    if (CheckRFCKey(value, tRFCDate)) {
      if (const std::uint32_t date = ReadRFCDateFromBuffer(value); date != 0) {
        return DayMatches(date, key);
      }
    }
  }
  return false;
}

bool TextMatches(const VSearchKey& key, const VSearchMessage& message) {
  VSearchMessageTexts* texts = message.texts;
  // With no cache, or a key numbered outside the cached list, this key is searched for alone in a
  // pass of its own.
  if (texts == nullptr || key.data >= texts->textKeys.size()) {
    return SearchTexts(*message.reader, {&key}).front();
  }
  if (!texts->textFound) {
    // The first text key tested runs one pass for every text key of the command; each later key
    // only reads its slot.
    texts->textFound = SearchTexts(*message.reader, texts->textKeys);
  }
  return (*texts->textFound)[key.data];
}

void CollectTextKeys(const VSearchKey& key, std::vector<const VSearchKey*>& found) {
  if (key.kind == Kind::kText) {
    // Slots are indexed by key number; a number not met in this tree leaves its slot null, and the
    // search skips it.
    if (found.size() <= key.data) {
      found.resize(key.data + 1, nullptr);
    }
    found[key.data] = &key;
  }
  for (const VSearchKey& operand : key.operands) {
    CollectTextKeys(operand, found);
  }
}

char FoldLower(char c) {
  // Only ASCII letters change, so the bytes of multi-byte UTF-8 characters are left as they are.
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string Folded(std::string_view text) {
  std::string folded(text);
  std::transform(folded.begin(), folded.end(), folded.begin(), FoldLower);
  return folded;
}

// Looks for every search text of a command at once, ASCII case ignored: each line is
// decoded and folded to lower case once, and each text still missing is looked for in it
// with a plain find, across line ends within a part. The texts of a part do not run on into
// the next one.
class VTextsSearch {
 public:
  VTextsSearch(const std::vector<const VSearchKey*>& keys, std::vector<bool>& found)
      : keys_(keys), found_(found) {
    for (const VSearchKey* key : keys) {
      // A null slot gets an empty word that is never looked for.
      words_.push_back(key != nullptr ? Folded(key->parm) : std::string());
      longest_ = std::max(longest_, words_.back().size());
    }
  }

  // An empty key list counts as all found.
  bool allFound() const { return std::all_of(found_.begin(), found_.end(), std::identity()); }

  // A header line of any part: only TEXT keys look at it. A text without CR or LF cannot
  // run on into the continuation line, so each line is searched alone.
  void addHeaderLine(std::string_view line) {
    const std::string folded = Folded(line);
    for (std::size_t i = 0; i < keys_.size(); ++i) {
      // BODY keys, with modifier 0, ignore header lines.
      if (open(i) && keys_[i]->modifier == 1 && folded.find(words_[i]) != std::string::npos) {
        found_[i] = true;
      }
    }
  }

  // Clearing the carry keeps a text from matching across the end of one part and the start of the
  // next.
  void startPart() { carry_.clear(); }

  // A stored line of a text part with `encoding` (empty: as stored).
  void addTextLine(std::string_view line, std::string_view encoding) {
    decoded_.clear();
    if (encoding == tMIMEQuotedPrintable) {
      const bool softBreak = line.ends_with('=');
      // A soft line break is dropped and no CRLF is added, so a word split by it joins up with the
      // next line.
      DecodeQuotedPrintable(softBreak ? line.substr(0, line.size() - 1) : line, decoded_);
      if (!softBreak) {
        decoded_ += "\r\n";
      }
    } else if (encoding == tMIMEBase64) {
      // Base64 line ends are not part of the text, so decoded lines are joined without CRLF.
      DecodeBase64(line, decoded_);
    } else {
      decoded_.assign(line);
      decoded_ += "\r\n";
    }
    std::transform(decoded_.begin(), decoded_.end(), decoded_.begin(), FoldLower);
    carry_ += decoded_;
    for (std::size_t i = 0; i < keys_.size(); ++i) {
      if (open(i) && carry_.find(words_[i]) != std::string::npos) {
        found_[i] = true;
      }
    }
    // What a word may still need from this line to be found across the next line end.
    const std::size_t keep = longest_ == 0 ? 0 : longest_ - 1;
    // Example: with a longest word of 5 bytes, 4 are kept; a quoted-printable line "hel=" leaves
    // "hel", and the next line "lo" makes the carry "hello\r\n", where "hello" is found.
    if (carry_.size() > keep) {
      carry_.erase(0, carry_.size() - keep);
    }
  }

 private:
  // Found keys and null slots are not looked for again.
  bool open(std::size_t i) const { return !found_[i] && keys_[i] != nullptr; }

  const std::vector<const VSearchKey*>& keys_;
  std::vector<bool>& found_;
  std::vector<std::string> words_;  // folded
  std::size_t longest_ = 0;
  std::string carry_;  // folded text of the part so far: the last line and what came before
  std::string decoded_;
};

// One part for SearchTexts: its header lines, the text of a text part, then the parts inside
// it. True once every key is found.
bool SearchPart(const VMessageReader& reader, const bodyElem& part, VTextsSearch& search) {
  VMessageLine line;
  VMessageLineReader headerLines(reader, part.partBeg, part.headerEnd);
  while (headerLines.next(line)) {
    if (line.length > 0) {  // not the empty line that ends the header
      search.addHeaderLine(line.text);
    }
  }
  // Only leaf text parts have their bodies searched; multipart containers and non-text parts give
  // only their header lines.
  if (part.isText() && part.subElements.empty()) {
    search.startPart();
    VMessageLineReader textLines(reader, part.headerEnd, part.partEnd);
    // Reading stops as soon as every key has been found.
    while (!search.allFound() && textLines.next(line)) {
      search.addTextLine(line.text, part.encoding);
    }
  }
  // Subparts are searched depth first, and the walk ends at the first one after which every key is
  // found.
  for (const std::unique_ptr<bodyElem>& inner : part.subElements) {
    if (search.allFound() || SearchPart(reader, *inner, search)) {
      return true;
    }
  }
  return search.allFound();
}

}  // namespace

std::optional<VSearchKey> ReadSearchKeys(VIMAPScanner& scanner, std::string_view* refusal) {
  VReading reading;
  std::optional<VSearchKey> keys = ReadList(scanner, reading, false, 0);
  // The refusal is written even on success, and is then empty.
  if (refusal != nullptr) {
    *refusal = reading.refusal;
  }
  return keys;
}

std::vector<const VSearchKey*> SearchTextKeys(const VSearchKey& keys) {
  std::vector<const VSearchKey*> found;
  CollectTextKeys(keys, found);
  return found;
}

std::vector<bool> SearchTexts(const VMessageReader& reader,
                              const std::vector<const VSearchKey*>& textKeys) {
  std::vector<bool> found(textKeys.size(), false);
  VTextsSearch search(textKeys, found);
  // A message that does not parse leaves every key unfound.
  const std::unique_ptr<bodyElem> root = ParseMIMEMessage(reader);
  if (root) {
    SearchPart(reader, *root, search);
  }
  return found;
}

bool SearchMatches(const VSearchKey& key, const VSearchMessage& message) {
  const messageView& entry = *message.entry;
  switch (key.kind) {
    case Kind::kList:
      return std::all_of(key.operands.begin(), key.operands.end(),
                         [&message](const VSearchKey& k) { return SearchMatches(k, message); });
    case Kind::kSet:
      return key.byUID
                 ? key.set.contains(static_cast<std::uint32_t>(entry.theID), message.largestUID)
                 : key.set.contains(message.number, message.count);
    case Kind::kFlag:
      return ((entry.flags & key.flag) != 0) == (key.modifier == 1);
    case Kind::kKeyword:
      return ((entry.keywords & key.keywords) != 0) == (key.modifier == 1);
    case Kind::kModSeq:
      return entry.modSeq >= key.modSeq;
    case Kind::kNew:
      // NEW means recent and not yet seen.
      return (entry.flags & kMarkedRecent) != 0 && (entry.flags & kSeen) == 0;
    case Kind::kHeader:
      return HeaderMatches(key, message);
    case Kind::kSentDate:
      return SentDateMatches(key, message);
    case Kind::kInternalDate:
      return DayMatches(entry.internalDate, key);
    case Kind::kSize:
      return key.modifier > 0 ? message.size > key.data : message.size < key.data;
    case Kind::kText:
      return TextMatches(key, message);
    case Kind::kNot:
      // NOT always has one operand and OR two, as ReadKey builds them.
      return !SearchMatches(key.operands.front(), message);
    case Kind::kOr:
      return SearchMatches(key.operands[0], message) || SearchMatches(key.operands[1], message);
  }
  return false;
}

bool UsesModSeq(const VSearchKey& keys) {
  // True when a MODSEQ key appears anywhere in the tree.
  return keys.kind == Kind::kModSeq ||
         std::any_of(keys.operands.begin(), keys.operands.end(), UsesModSeq);
}
