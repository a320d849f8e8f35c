#pragma once
// Message flags and one message as a session's view of a mailbox shows it.
// A view entry is a plain value: the owning session reads it under the mailbox's shared
// lock, and the mailbox writes it under its exclusive lock.

#include <cstddef>
#include <cstdint>

// Bit set of a message's flags. Only the five "stored" flags live in the mailbox file;
// the deletion and Recent marks belong to one view.
using messageFlags = std::uint16_t;

inline constexpr messageFlags kMarkedDeleted = 0x0001;  // deletion mark of one session
inline constexpr messageFlags kMarkedRecent = 0x0002;   // recent for this view
inline constexpr messageFlags kSeen = 0x0080;
inline constexpr messageFlags kAnswered = 0x0100;
inline constexpr messageFlags kFlagged = 0x0200;
inline constexpr messageFlags kDraft = 0x0400;
// IMAP's \Deleted: kept in the mailbox, so every session sees it (unlike kMarkedDeleted).
inline constexpr messageFlags kDeleted = 0x0800;
inline constexpr messageFlags kStoredFlags = kSeen | kAnswered | kFlagged | kDraft | kDeleted;

// Bit set of a message's keywords (user flags such as "$Junk"): bit i stands for the i-th
// name of the mailbox's keyword table (VMailbox::keywordNames).
using messageKeywords = std::uint64_t;
inline constexpr std::size_t kKeywordSlots = 64;

struct messageView {
  std::uint8_t deleted = 0;  // 1: removed from the mailbox after the view was made
  std::uint8_t updated = 0;  // 1: another party changed the flags
  messageFlags flags = 0;
  std::uint32_t internalDate = 0;  // arrival time, GMT seconds
  std::int32_t theID = 0;          // UID
  messageKeywords keywords = 0;
  std::uint64_t modSeq = 1;  // the mod-sequence of the last change of its flags (RFC 7162)
};
