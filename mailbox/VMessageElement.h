#pragma once
// One entry of a text mailbox's message table: where a message lies in the file and what
// its separator line says. Offsets are 64-bit so that mailboxes past 4 GB stay readable.

#include <cstdint>

#include "mailbox/VMessageView.h"

// Marks an entry whose separator line was damaged: there is no flag field to rewrite.
inline constexpr std::uint64_t kNoFlagsOffset = UINT64_MAX;

struct messageElement {
  std::int32_t theID = 0;          // UID
  messageFlags flags = 0;          // stored flags; kMarkedDeleted only while an expunge runs
  std::uint32_t internalDate = 0;  // GMT seconds; 0 when the separator date is unreadable
  std::uint64_t separatorBeg = 0;  // offset of the first byte of the separator line
  std::uint64_t messageBeg = 0;    // offset of the first byte of the stored text
  std::uint64_t messageEnd = 0;    // offset just past the stored text
  std::uint64_t flagsOffset = kNoFlagsOffset;  // offset of the 8 flag characters
  // Offset of the extension field (mod-sequence and keywords); kNoFlagsOffset when the
  // separator was written without one (an older version, another program).
  std::uint64_t extOffset = kNoFlagsOffset;
  messageKeywords keywords = 0;
  std::uint64_t modSeq = 1;  // a separator without extension field reads as 1
};
