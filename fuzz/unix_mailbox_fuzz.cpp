// Text mailbox parser: any file gives a consistent message table (in order, inside the
// file, UIDs rising), and the table does not depend on how the file is cut into chunks.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/VFuzzCheck.h"
#include "mailbox/VUnixMailboxFormat.h"
#include "mailbox/VUnixMailboxParser.h"

namespace {

bool SameElement(const messageElement& a, const messageElement& b) {
  return a.theID == b.theID && a.flags == b.flags && a.internalDate == b.internalDate &&
         a.separatorBeg == b.separatorBeg && a.messageBeg == b.messageBeg &&
         a.messageEnd == b.messageEnd && a.flagsOffset == b.flagsOffset &&
         a.extOffset == b.extOffset && a.modSeq == b.modSeq && a.keywords == b.keywords;
}

void CheckTable(VUnixMailboxParser& parser, std::string_view file) {
  const std::vector<messageElement>& messages = parser.messages();
  std::uint64_t previousEnd = 0;
  std::int32_t previousUID = 0;
  for (const messageElement& m : messages) {
    FuzzCheck(m.separatorBeg >= previousEnd, "messages overlap", file);
    FuzzCheck(m.separatorBeg < m.messageBeg, "separator line has no bytes", file);
    FuzzCheck(m.messageBeg <= m.messageEnd && m.messageEnd <= file.size(),
              "message outside the file", file);
    FuzzCheck(m.theID > previousUID || m.theID == INT32_MAX, "UIDs do not rise", file);
    if (m.flagsOffset != kNoFlagsOffset) {
      FuzzCheck(m.flagsOffset >= m.separatorBeg && m.flagsOffset + kTextFlagsLength < m.messageBeg,
                "flag field outside its separator line", file);
      // The flag field is rewritten in place: it must hold the flags that were read.
      const std::string_view field = file.substr(m.flagsOffset, kTextFlagsLength);
      FuzzCheck(ReadTextFlags(field) == m.flags, "flags read from another place", file);
    }
    if (m.extOffset != kNoFlagsOffset) {
      // So is the mod-sequence field, in front of the flags on the same line.
      FuzzCheck(m.flagsOffset != kNoFlagsOffset && m.extOffset > m.separatorBeg &&
                    m.extOffset + kSeparatorExtLength < m.flagsOffset,
                "mod-sequence field outside its separator line", file);
      const std::optional<VSeparatorExt> ext =
          ReadSeparatorExt(file.substr(m.extOffset, kSeparatorExtLength));
      FuzzCheck(ext && ext->modSeq == m.modSeq && ext->keywords == m.keywords,
                "mod-sequence read from another place", file);
    }
    previousEnd = m.messageEnd;
    previousUID = m.theID;
  }
  FuzzCheck(parser.lastUID() == (messages.empty() ? 0 : messages.back().theID),
            "last UID is not the last message's", file);
  FuzzCheck(parser.notes().size() <= parser.notesCount() &&
                parser.notes().size() <= VUnixMailboxParser::kNotesKept,
            "notes miscounted", file);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view file = FuzzText(data, size);
  const std::size_t chunk = 1 + TakeFuzzByte(file) % 97;

  VUnixMailboxParser whole;
  whole.feed(file);
  whole.finish();
  CheckTable(whole, file);

  VUnixMailboxParser pieces;
  for (std::size_t pos = 0; pos < file.size(); pos += chunk) {
    pieces.feed(file.substr(pos, chunk));
  }
  pieces.finish();
  FuzzCheck(pieces.messages().size() == whole.messages().size(),
            "chunked feeding finds another number of messages", file);
  for (std::size_t i = 0; i < whole.messages().size(); ++i) {
    FuzzCheck(SameElement(pieces.messages()[i], whole.messages()[i]),
              "chunked feeding gives another table", file);
  }
  FuzzCheck(
      pieces.notesCount() == whole.notesCount() && pieces.inventedUIDs() == whole.inventedUIDs(),
      "chunked feeding gives other notes", file);
  return 0;
}
