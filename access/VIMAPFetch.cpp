/*
 * Parses the items of an IMAP FETCH command into VFetchItem records and produces the data that
 * section items name in a message. ReadFetchItems takes a macro, a parenthesised list or one item,
 * then optional CHANGEDSINCE/VANISHED modifiers, and fails unless the whole input is used.
 * MergeFetchItems then folds duplicates. VFetchMessage answers items by reading bytes through
 * reader_, and parses the MIME tree and finds the header end only when first needed, caching both.
 */
#include "access/VIMAPFetch.h"

#include <algorithm>
#include <utility>

#include "access/VIMAPSyntax.h"
#include "core/VUtilities_Text.h"

namespace {

// Peeks without consuming, to tell a part number from a section keyword.
bool NextIsDigit(const VIMAPScanner& scanner) {
  const std::string_view rest = scanner.rest();
  return !rest.empty() && rest.front() >= '0' && rest.front() <= '9';
}

// "(name ...)" of HEADER.FIELDS; the names are kept in upper case for matching.
bool ReadFieldList(VIMAPScanner& scanner, VFetchItem& item) {
  if (!scanner.checkSymbol('(')) {
    return false;
  }
  // Each name up to ")" is taken; an empty name fails, and "()" fails through the final check.
  while (!scanner.checkSymbol(')')) {
    const std::optional<std::string> field = scanner.readAString();
    if (!field || field->empty()) {
      return false;
    }
    item.fields.push_back(UpperCased(*field));
  }
  return !item.fields.empty();
}

// The keyword of a section after its part numbers (or alone); MIME only after numbers.
bool ReadSectionKeyword(VIMAPScanner& scanner, VFetchItem& item) {
  const bool excluding = scanner.checkKey("HEADER.FIELDS.NOT");
  if (excluding || scanner.checkKey("HEADER.FIELDS")) {
    item.what = excluding ? VSectionWhat::kHeaderFieldsNot : VSectionWhat::kHeaderFields;
    return ReadFieldList(scanner, item);
  }
  if (scanner.checkKey("HEADER")) {
    item.what = VSectionWhat::kHeader;
  } else if (scanner.checkKey("TEXT")) {
    item.what = VSectionWhat::kText;
  } else if (!item.numbers.empty() && scanner.checkKey("MIME")) {
    item.what = VSectionWhat::kMIME;
  } else {
    return false;
  }
  return true;
}

// "[section]" with an optional "<from.length>" after "BODY" or "BODY.PEEK".
std::optional<VFetchItem> ReadSection(VIMAPScanner& scanner, bool peek) {
  // The response names the section as the client wrote it, so a client that looks for its
  // own text (letter case and quoting included) finds it.
  const std::string_view written = scanner.rest();
  if (!scanner.checkSymbolHere('[')) {
    return std::nullopt;
  }
  VFetchItem item;
  item.kind = VFetchKind::kSection;
  item.setsSeen = !peek;
  // "[1.2.HEADER]" reads 1, then 2, then HEADER, then stops at "]". "[1.2]" stops after 2 with no
  // keyword. "[1.]" fails because no keyword follows the dot. A zero part fails, and so does a
  // number beyond kMaxSectionNumbers.
  if (NextIsDigit(scanner)) {
    for (;;) {
      const std::optional<std::uint32_t> number = scanner.readNumber();
      if (!number || *number == 0 || item.numbers.size() == kMaxSectionNumbers) {
        return std::nullopt;
      }
      item.numbers.push_back(*number);
      if (!scanner.checkSymbolHere('.')) {
        break;
      }
      if (!NextIsDigit(scanner) && !ReadSectionKeyword(scanner, item)) {
        return std::nullopt;
      }
      if (!NextIsDigit(scanner)) {
        break;
      }
    }
  } else if (!scanner.rest().starts_with("]") && !ReadSectionKeyword(scanner, item)) {
    return std::nullopt;
  }
  if (!scanner.checkSymbolHere(']')) {
    return std::nullopt;
  }
  // The name is "BODY" plus the text from "[" to "]" as written, so "BODY.PEEK[header]" is named
  // "BODY[header]".
  item.name = "BODY" + std::string(written.substr(0, written.size() - scanner.rest().size()));
  if (scanner.checkSymbolHere('<')) {
    const std::optional<std::uint32_t> from = scanner.readNumber();
    if (!from || !scanner.checkSymbolHere('.')) {
      return std::nullopt;
    }
    const std::optional<std::uint32_t> length = scanner.readNumber();
    // The start may be 0 but the length may not.
    if (!length || *length == 0 || !scanner.checkSymbolHere('>')) {
      return std::nullopt;
    }
    item.hasRange = true;
    item.from = *from;
    item.length = *length;
    // Only the start goes into the name: "<0.100>" is answered as "<0>".
    item.name += "<" + std::to_string(*from) + ">";
  }
  return item;
}

VFetchItem Simple(VFetchKind kind, std::string name) {
  VFetchItem item;
  item.kind = kind;
  item.name = std::move(name);
  return item;
}

// RFC822, RFC822.HEADER and RFC822.TEXT: sections under their own names.
VFetchItem WholeSection(std::string name, VSectionWhat what, bool setsSeen) {
  VFetchItem item = Simple(VFetchKind::kSection, std::move(name));
  item.what = what;
  item.setsSeen = setsSeen;
  return item;
}

// FAST gives FLAGS, INTERNALDATE and RFC822.SIZE; ALL adds ENVELOPE; FULL adds ENVELOPE and BODY.
bool ReadMacro(VIMAPScanner& scanner, std::vector<VFetchItem>& items) {
  const bool all = scanner.checkKey("ALL");
  const bool full = !all && scanner.checkKey("FULL");
  if (!all && !full && !scanner.checkKey("FAST")) {
    return false;
  }
  items.push_back(Simple(VFetchKind::kFlags, "FLAGS"));
  items.push_back(Simple(VFetchKind::kInternalDate, "INTERNALDATE"));
  items.push_back(Simple(VFetchKind::kSize, "RFC822.SIZE"));
  if (all || full) {
    items.push_back(Simple(VFetchKind::kEnvelope, "ENVELOPE"));
  }
  if (full) {
    items.push_back(Simple(VFetchKind::kBody, "BODY"));
  }
  return true;
}

bool ReadFetchItem(VIMAPScanner& scanner, std::vector<VFetchItem>& items) {
  static constexpr struct {
    std::string_view key;
    VFetchKind kind;
  } kSimpleItems[] = {
      {"ENVELOPE", VFetchKind::kEnvelope}, {"FLAGS", VFetchKind::kFlags},
      {"UID", VFetchKind::kUID},           {"INTERNALDATE", VFetchKind::kInternalDate},
      {"RFC822.SIZE", VFetchKind::kSize},  {"BODYSTRUCTURE", VFetchKind::kBodyStructure},
      {"MODSEQ", VFetchKind::kModSeq},
  };
  // The table is tried before the RFC822 keys, so RFC822.SIZE is matched here. Likewise
  // RFC822.HEADER and RFC822.TEXT come before RFC822, and BODY.PEEK before BODY.
  for (const auto& simple : kSimpleItems) {
    if (scanner.checkKey(simple.key)) {
      items.push_back(Simple(simple.kind, std::string(simple.key)));
      return true;
    }
  }
  if (scanner.checkKey("RFC822.HEADER")) {
    items.push_back(WholeSection("RFC822.HEADER", VSectionWhat::kHeader, false));
  } else if (scanner.checkKey("RFC822.TEXT")) {
    items.push_back(WholeSection("RFC822.TEXT", VSectionWhat::kText, true));
  } else if (scanner.checkKey("RFC822")) {
    items.push_back(WholeSection("RFC822", VSectionWhat::kWhole, true));
  } else if (scanner.checkKey("BODY.PEEK")) {
    std::optional<VFetchItem> item = ReadSection(scanner, true);
    if (!item) {
      return false;
    }
    items.push_back(std::move(*item));
  } else if (scanner.checkKey("BODY")) {
    // BODY alone is the structure; BODY[ is a section.
    std::optional<VFetchItem> item = scanner.rest().starts_with("[")
                                         ? ReadSection(scanner, false)
                                         : Simple(VFetchKind::kBody, "BODY");
    if (!item) {
      return false;
    }
    items.push_back(std::move(*item));
  } else {
    return false;
  }
  return true;
}

}  // namespace

// Refuses any modifier, for callers that accept none.
std::optional<std::vector<VFetchItem>> ReadFetchItems(VIMAPScanner& scanner) {
  VFetchModifiers modifiers;
  std::optional<std::vector<VFetchItem>> items = ReadFetchItems(scanner, modifiers);
  if (modifiers.changedSince || modifiers.vanished) {
    return std::nullopt;
  }
  return items;
}

std::optional<std::vector<VFetchItem>> ReadFetchItems(VIMAPScanner& scanner,
                                                      VFetchModifiers& modifiers) {
  std::vector<VFetchItem> items;
  if (ReadMacro(scanner, items)) {
    // a macro stands alone
  } else if (scanner.checkSymbol('(')) {
    while (!scanner.checkSymbol(')')) {
      if (scanner.atEnd() || !ReadFetchItem(scanner, items)) {
        return std::nullopt;
      }
      // Past kMaxFetchItems the items read so far are returned at once, one more than the limit,
      // and the rest of the input is left unread.
      if (items.size() > kMaxFetchItems) {
        return items;
      }
    }
  } else if (!ReadFetchItem(scanner, items)) {
    return std::nullopt;
  }
  if (scanner.checkSymbol('(')) {
    while (!scanner.checkSymbol(')')) {
      // Each modifier may appear only once; a repeat or an unreadable mod-sequence fails.
      if (scanner.checkKey("CHANGEDSINCE") && !modifiers.changedSince) {
        modifiers.changedSince = scanner.readModSeq();
        if (!modifiers.changedSince) {
          return std::nullopt;
        }
      } else if (scanner.checkKey("VANISHED") && !modifiers.vanished) {
        modifiers.vanished = true;
      } else {
        return std::nullopt;
      }
    }
    // VANISHED goes only with CHANGEDSINCE (RFC 7162).
    if (modifiers.vanished && !modifiers.changedSince) {
      return std::nullopt;
    }
  }
  // Anything left after the items and modifiers fails the whole list.
  if (!scanner.atEnd()) {
    return std::nullopt;
  }
  return items;
}

// The first of each duplicate is kept, in order, and it takes on a later copy's setsSeen. For
// example, "BODY.PEEK[TEXT] BODY[TEXT]" leaves one "BODY[TEXT]" that sets Seen. Two FLAGS become
// one, since items that are not sections match by kind alone.
void MergeFetchItems(std::vector<VFetchItem>& items) {
  // RFC822 and BODY[] are the same bytes under different names; both are answered.
  const auto same = [](const VFetchItem& a, const VFetchItem& b) {
    return a.kind == b.kind &&
           (a.kind != VFetchKind::kSection ||
            (a.name.starts_with("RFC822") == b.name.starts_with("RFC822") && a.what == b.what &&
             a.numbers == b.numbers && a.fields == b.fields && a.hasRange == b.hasRange &&
             a.from == b.from && a.length == b.length));
  };
  std::vector<VFetchItem> kept;
  for (VFetchItem& item : items) {
    const auto earlier = std::find_if(kept.begin(), kept.end(),
                                      [&](const VFetchItem& other) { return same(other, item); });
    if (earlier == kept.end()) {
      kept.push_back(std::move(item));
    } else {
      earlier->setsSeen = earlier->setsSeen || item.setsSeen;
    }
  }
  items = std::move(kept);
}

// Parsed on first use and kept for later items of the same message.
const bodyElem& VFetchMessage::tree() {
  if (!tree_) {
    tree_ = ParseMIMEMessage(reader_);
  }
  return *tree_;
}

std::uint64_t VFetchMessage::headerEnd() {
  if (!headerEnd_) {
    // Taken from the tree if it was already parsed; otherwise the header is scanned from offset 0.
    headerEnd_ = tree_ ? tree_->headerEnd : FindHeaderEnd(reader_, 0);
  }
  return *headerEnd_;
}

// The reader may return less than was asked, so it is called until the range is filled. An empty
// or failed piece stops the loop early and gives a shorter string.
std::string VFetchMessage::readRange(std::uint64_t begin, std::uint64_t end) const {
  std::string data;
  end = std::min(end, size_);
  while (begin < end) {
    std::optional<std::string> piece = reader_(begin, end - begin);
    if (!piece || piece->empty()) {
      break;
    }
    begin += piece->size();
    data += *piece;
  }
  return data;
}

bool SelectsFields(const VFetchItem& item) {
  return item.what == VSectionWhat::kHeaderFields || item.what == VSectionWhat::kHeaderFieldsNot;
}

// Without part numbers, HEADER and the field selections take [0, headerEnd), TEXT takes
// [headerEnd, size), and the rest take the whole message. With part numbers, a missing part gives
// nullopt.
std::optional<VSectionRange> VFetchMessage::sectionRange(const VFetchItem& item) {
  const bool header =
      item.what == VSectionWhat::kHeader || SelectsFields(item) || item.what == VSectionWhat::kMIME;
  std::uint64_t begin = 0;
  std::uint64_t end = size_;
  if (item.numbers.empty()) {
    if (header) {
      end = headerEnd();
    } else if (item.what == VSectionWhat::kText) {
      begin = headerEnd();
    }
  } else {
    bool asMessage = false;
    const bodyElem* part = FindMIMESection(tree(), item.numbers, asMessage);
    if (part == nullptr) {
      return std::nullopt;
    }
    // asMessage comes back from FindMIMESection. When it is false, a part with no embedded message
    // has no HEADER or TEXT, and nullopt is returned.
    if (item.what != VSectionWhat::kWhole && item.what != VSectionWhat::kMIME && !asMessage) {
      // HEADER and TEXT of a part speak of the message it holds.
      part = part->embeddedMessage();
      if (part == nullptr) {
        return std::nullopt;
      }
    }
    // A header kind, or the whole of a part that is a message, starts at partBeg; otherwise the
    // range starts after the part's header.
    const bool ownHeader = header || (item.what == VSectionWhat::kWhole && asMessage);
    begin = ownHeader ? part->partBeg : part->headerEnd;
    end = header ? part->headerEnd : part->partEnd;
  }
  end = std::min(end, size_);
  begin = std::min(begin, end);
  // A partial is applied within the section. For [100, 600) with "<50.1000>", begin becomes 150
  // and end stays 600. Field selections skip this step because their partial applies to the
  // filtered text in sectionData.
  if (item.hasRange && !SelectsFields(item)) {
    begin = std::min(end, begin + item.from);
    end = std::min(end, begin + item.length);
  }
  return VSectionRange{begin, end};
}

// A part that is not found is answered "NIL" rather than an empty literal.
std::string VFetchMessage::sectionData(const VFetchItem& item) {
  const std::optional<VSectionRange> range = sectionRange(item);
  if (!range) {
    return "NIL";
  }
  if (!SelectsFields(item)) {
    return IMAPLiteral(readRange(range->begin, range->end));
  }
  std::string data = SelectHeaders(readRange(range->begin, range->end), item.fields,
                                   item.what == VSectionWhat::kHeaderFieldsNot);
  // A start at or past the filtered text's end gives an empty literal.
  if (item.hasRange) {
    data = item.from >= data.size() ? std::string() : data.substr(item.from, item.length);
  }
  return IMAPLiteral(data);
}

// "NIL" when the header fields cannot be read.
std::string VFetchMessage::envelope() {
  const std::optional<std::vector<std::string>> fields = ReadHeaderFields(reader_, 0);
  return fields ? EnvelopeOf(*fields) : "NIL";
}

std::string VFetchMessage::bodyStructure(bool extended) {
  return BodyStructureOf(tree(), reader_, extended);
}
