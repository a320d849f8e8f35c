// FETCH item lists and SEARCH keys read from any bytes, then used on a message.
//
// The input is the argument text, then optionally a NUL byte and a message text (a fixed
// multipart message otherwise). Properties:
// - FETCH: a section item is named in the response as the client wrote it; section data is
//   NIL, "" or a literal with exactly its byte count, never longer than a range asks for,
//   and BODY[]<from.length> is exactly those bytes of the message; ENVELOPE, BODY and
//   BODYSTRUCTURE are well-formed (strings closed, literals complete, lists balanced).
// - SEARCH: in every list the cheap keys come before the heavy ones and a list is heavy
//   when one of its keys is; NOT inverts the answer; the keys of a list give the same answer
//   in the opposite order.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "access/VIMAPFetch.h"
#include "access/VIMAPSearch.h"
#include "access/VIMAPSyntax.h"
#include "fuzz/VFuzzCheck.h"

namespace {

constexpr std::string_view kFixture =
    "From: Ann <ann@example.com>\r\n"
    "Subject: fixture\r\n"
    "Date: Mon, 2 Feb 2026 10:00:00 +0000\r\n"
    "Content-Type: multipart/mixed; boundary=b\r\n"
    "\r\n"
    "--b\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "Content-Transfer-Encoding: quoted-printable\r\n"
    "\r\n"
    "caf=C3=A9 word\r\n"
    "--b\r\n"
    "Content-Type: message/rfc822\r\n"
    "\r\n"
    "Subject: inner\r\n"
    "\r\n"
    "inner body\r\n"
    "--b--\r\n";

// Walks IMAP response data: quoted strings must close, literals must be complete, lists
// must balance. True when the whole text is well-formed.
bool WellFormed(std::string_view text) {
  int depth = 0;
  for (std::size_t pos = 0; pos < text.size(); ++pos) {
    const char c = text[pos];
    if (c == '(') {
      ++depth;
    } else if (c == ')') {
      if (--depth < 0) {
        return false;
      }
    } else if (c == '"') {
      for (++pos; pos < text.size() && text[pos] != '"'; ++pos) {
        if (text[pos] == '\\') {
          ++pos;
        } else if (text[pos] == '\r' || text[pos] == '\n') {
          return false;
        }
      }
      if (pos >= text.size()) {
        return false;
      }
    } else if (c == '{') {
      const std::size_t close = text.find("}\r\n", pos);
      if (close == std::string_view::npos) {
        return false;
      }
      const std::string count(text.substr(pos + 1, close - pos - 1));
      if (count.empty() || count.find_first_not_of("0123456789") != std::string::npos ||
          count.size() > 12) {
        return false;
      }
      const std::size_t length = std::stoull(count);
      pos = close + 3 + length - 1;
      if (close + 3 + length > text.size()) {
        return false;
      }
    }
  }
  return depth == 0;
}

void CheckSectionData(std::string_view data, const VFetchItem& item, std::string_view message,
                      std::string_view command) {
  if (data == "NIL" || data == "\"\"") {
    return;
  }
  FuzzCheck(data.starts_with("{"), "section data is no literal", command);
  const std::size_t close = data.find("}\r\n");
  FuzzCheck(close != std::string_view::npos, "a literal without its count", command);
  const std::size_t count = std::stoull(std::string(data.substr(1, close - 1)));
  FuzzCheck(data.size() == close + 3 + count, "a literal's count is wrong", command);
  FuzzCheck(count > 0, "an empty literal", command);
  if (item.hasRange) {
    FuzzCheck(count <= item.length, "more data than the range asks for", command);
  }
  if (item.numbers.empty() && item.what == VSectionWhat::kWhole) {
    const std::size_t from = item.hasRange ? std::min<std::size_t>(item.from, message.size()) : 0;
    const std::size_t length = item.hasRange ? item.length : message.size();
    FuzzCheck(data.substr(close + 3) == message.substr(from, length),
              "BODY[] is not the message's bytes", command);
  }
}

void CheckFetch(std::string_view command, std::string_view message) {
  VIMAPScanner scanner(command);
  const std::optional<std::vector<VFetchItem>> items = ReadFetchItems(scanner);
  if (!items) {
    return;
  }
  const VMessageReader reader = [message](std::uint64_t offset,
                                          std::uint64_t length) -> std::optional<std::string> {
    if (offset >= message.size()) {
      return std::nullopt;
    }
    return std::string(message.substr(offset, length));
  };
  VFetchMessage fetched(reader, message.size());
  for (const VFetchItem& item : *items) {
    if (item.kind != VFetchKind::kSection) {
      continue;
    }
    // RFC822, RFC822.HEADER and RFC822.TEXT are whole-message sections under their names.
    if (!item.name.starts_with("RFC822")) {
      FuzzCheck(item.name.starts_with("BODY["), "a section item not named BODY[", command);
      const std::string_view section(item.name.data() + 4, item.name.find(']') - 3);
      FuzzCheck(command.find(section) != std::string_view::npos,
                "the section is not named as the client wrote it", item.name);
    }
    FuzzCheck(item.numbers.size() <= kMaxSectionNumbers, "too many part numbers", command);
    FuzzCheck(std::find(item.numbers.begin(), item.numbers.end(), 0U) == item.numbers.end(),
              "a part number 0", command);
    const std::string data = fetched.sectionData(item);
    CheckSectionData(data, item, message, command);
    // Large data are announced from the range and then sent in slices of it: the range must
    // be exactly the data.
    const std::optional<VSectionRange> range = fetched.sectionRange(item);
    FuzzCheck(range.has_value() == (data != "NIL"), "a range for a missing part", command);
    if (range && !SelectsFields(item)) {
      FuzzCheck(range->begin <= range->end && range->end <= message.size(),
                "a section's range lies outside the message", command);
      FuzzCheck(data == IMAPLiteral(message.substr(range->begin, range->end - range->begin)),
                "a section's data are not its range", command);
    }
  }
  // Merging keeps one item of each section, the first, in order.
  std::vector<VFetchItem> merged = *items;
  MergeFetchItems(merged);
  FuzzCheck(merged.size() <= items->size() &&
                (items->empty() || (!merged.empty() && merged.front().name == items->front().name)),
            "merging lost or reordered items", command);
  FuzzCheck(items->size() <= kMaxFetchItems + 1, "items read past the limit", command);
  FuzzCheck(WellFormed(fetched.envelope()), "a broken ENVELOPE", message);
  FuzzCheck(WellFormed(fetched.bodyStructure(false)), "a broken BODY", message);
  FuzzCheck(WellFormed(fetched.bodyStructure(true)), "a broken BODYSTRUCTURE", message);
}

void CheckOrder(const VSearchKey& key, std::string_view command) {
  if (key.kind == VSearchKey::Kind::kList) {
    bool heavySeen = false;
    bool anyHeavy = false;
    for (const VSearchKey& operand : key.operands) {
      FuzzCheck(!heavySeen || operand.isHeavy, "a cheap key after a heavy one", command);
      heavySeen = heavySeen || operand.isHeavy;
      anyHeavy = anyHeavy || operand.isHeavy;
    }
    FuzzCheck(key.isHeavy == anyHeavy, "a list's heaviness is not its keys'", command);
  }
  for (const VSearchKey& operand : key.operands) {
    CheckOrder(operand, command);
  }
}

void CheckSearch(std::string_view command, std::string_view message) {
  VIMAPScanner scanner(command);
  const std::optional<VSearchKey> keys = ReadSearchKeys(scanner);
  if (!keys) {
    return;
  }
  CheckOrder(*keys, command);
  const VMessageReader reader = [message](std::uint64_t offset,
                                          std::uint64_t length) -> std::optional<std::string> {
    if (offset >= message.size()) {
      return std::nullopt;
    }
    return std::string(message.substr(offset, length));
  };
  messageView entry;
  entry.flags = kSeen | kFlagged;
  entry.internalDate = 1770026400;  // 2 February 2026
  entry.theID = 7;
  VSearchMessage tested;
  tested.number = 3;
  tested.count = 5;
  tested.largestUID = 9;
  tested.entry = &entry;
  tested.size = message.size();
  tested.reader = &reader;

  // All text keys found in one pass agree with a search of the parser for each alone. (Texts
  // with a line end in them, and the empty text, may differ where a part ends: no client
  // searches for those.)
  const std::vector<const VSearchKey*> texts = SearchTextKeys(*keys);
  const std::vector<bool> found = SearchTexts(reader, texts);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (texts[i]->parm.empty() || texts[i]->parm.find_first_of("\r\n") != std::string::npos) {
      continue;
    }
    const bool alone = ParseMIMEMessage(reader, texts[i]->parm, texts[i]->modifier == 1) != nullptr;
    FuzzCheck(found[i] == alone, "one pass for all texts differs from a search for one", command);
  }

  const bool matches = SearchMatches(*keys, tested);
  VSearchKey inverted;
  inverted.kind = VSearchKey::Kind::kNot;
  inverted.isHeavy = keys->isHeavy;
  inverted.operands.push_back(*keys);
  FuzzCheck(SearchMatches(inverted, tested) == !matches, "NOT does not invert", command);
  VSearchKey reversed = *keys;
  std::reverse(reversed.operands.begin(), reversed.operands.end());
  FuzzCheck(SearchMatches(reversed, tested) == matches, "the order of keys matters", command);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = FuzzText(data, size);
  const std::size_t split = input.find('\0');
  const std::string_view command = input.substr(0, split);
  const std::string_view message =
      split == std::string_view::npos ? kFixture : input.substr(split + 1);
  CheckFetch(command, message);
  CheckSearch(command, message);
  return 0;
}
