// IMAP argument readers: any bytes give a value or none, never a crash, and the reader only
// moves forward. What is read survives a round trip through the writers: a message set
// rendered again reads as the same set and contains the same numbers; a text written as an
// astring or a quoted string reads back as the same text. A mailbox name read from the wire
// goes back to the same wire form, and a stored name comes back from its wire form.

#include <cstddef>
#include <cstdint>
#include <string>

#include "access/VIMAPSyntax.h"
#include "fuzz/VFuzzCheck.h"

namespace {

std::string RenderNumber(std::uint32_t value) {
  return value == 0 ? "*" : std::to_string(value);
}

std::string RenderSet(const VIMAPSequenceSet& set) {
  std::string text;
  for (const VIMAPRange& range : set.ranges) {
    text += (text.empty() ? "" : ",") + RenderNumber(range.first);
    if (range.last != range.first) {
      text += ":" + RenderNumber(range.last);
    }
  }
  return text;
}

// The reader stays inside the text and never steps back.
void CheckRest(const VIMAPScanner& scanner, std::string_view text, std::string_view before) {
  const std::string_view rest = scanner.rest();
  FuzzCheck(rest.size() <= before.size(), "the reader stepped back", text);
  FuzzCheck(text.ends_with(rest), "the rest is not the end of the text", text);
}

void CheckSequenceSet(std::string_view text) {
  VIMAPScanner scanner(text);
  const std::optional<VIMAPSequenceSet> set = scanner.readSequenceSet();
  CheckRest(scanner, text, text);
  if (!set) {
    return;
  }
  FuzzCheck(!set->ranges.empty(), "an empty set was read", text);
  const std::string rendered = RenderSet(*set);
  VIMAPScanner again(rendered);
  const std::optional<VIMAPSequenceSet> reread = again.readSequenceSet();
  FuzzCheck(reread.has_value() && again.atEnd(), "a rendered set does not read back", rendered);
  FuzzCheck(RenderSet(*reread) == rendered, "a rendered set reads back differently", rendered);
  // Membership against a few largest values, including none in use.
  for (const std::uint32_t largest : {0U, 1U, 7U, 4294967295U}) {
    for (const std::uint32_t value : {1U, 2U, 7U, 8U, 4294967295U}) {
      FuzzCheck(set->contains(value, largest) == reread->contains(value, largest),
                "a rendered set holds other numbers", rendered);
    }
  }
}

void CheckAString(std::string_view text) {
  // Any bytes written as an astring (atom, quoted string or literal) read back unchanged.
  const std::string written = AString(text);
  VIMAPScanner scanner(written);
  const std::optional<std::string> read = scanner.readAString();
  FuzzCheck(read.has_value() && *read == text, "an astring does not read back", written);
  FuzzCheck(scanner.atEnd(), "bytes left after an astring", written);

  const std::string quoted = QuotedString(text);
  VIMAPScanner quotedScanner(quoted);
  const std::optional<std::string> unquoted = quotedScanner.readQuoted();
  const bool quotable = text.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos;
  if (quotable) {
    FuzzCheck(unquoted.has_value() && *unquoted == text, "a quoted string does not read back",
              quoted);
  }
}

void CheckReaders(std::string_view text, std::uint8_t choice) {
  VIMAPScanner scanner(text);
  std::string_view before = scanner.rest();
  // A run of readers over the same text, as a command parser would call them.
  for (int step = 0; step < 8 && !scanner.atEnd(); ++step) {
    std::optional<std::string> value;
    switch ((choice + step) % 6) {
      case 0:
        value = scanner.readAtom();
        break;
      case 1:
        value = scanner.readQuoted();
        break;
      case 2:
        value = scanner.readLiteral();
        break;
      case 3:
        value = scanner.readAString();
        break;
      case 4:
        value = scanner.readListString();
        break;
      default:
        (void)scanner.readFlagSet();
        break;
    }
    CheckRest(scanner, text, before);
    if (value) {
      // A value read is no longer than the text it came from.
      FuzzCheck(value->size() <= before.size(), "a value longer than its text", text);
      const std::string written = AString(*value);
      VIMAPScanner again(written);
      FuzzCheck(again.readAString() == *value, "a value read does not write back", written);
    }
    if (scanner.rest().size() == before.size()) {
      break;  // nothing read: the next reader would see the same text
    }
    before = scanner.rest();
  }
}

void CheckMailboxNames(std::string_view input) {
  const std::string stored = MailboxNameFromWire(input);
  FuzzCheck(MailboxNameToWire(stored) == input || stored == input,
            "a wire name does not go back to its wire form", input);
  FuzzCheck(MailboxNameFromWire(MailboxNameToWire(input)) == input,
            "a stored name does not come back from its wire form", input);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input = FuzzText(data, size);
  const std::uint8_t choice = TakeFuzzByte(input);
  CheckSequenceSet(input);
  CheckAString(input);
  CheckReaders(input, choice);
  (void)TrailingLiteral(input);
  CheckMailboxNames(input);
  return 0;
}
