#pragma once
// The text mailbox file format: separator lines, their 48-byte tail, flag characters and
// the UUCP date. Pure functions, no files or locks, so they can be tested alone.
//
// A separator line is "From ", the return path, then the tail
//   " " + UUCP date (24) + ";" + " " + flags (8) + " " + UID (12 digits), then CR LF.
//
// Since mod-sequences and keywords are kept, an extension field of fixed width stands
// between the return path and the tail:
//   "From <return path> M0000000000000042 K0000000000000005 Thu Mar 05 14:07:09 1998; ..."
// "M" and 16 decimal digits give the message's mod-sequence, "K" and 16 hex digits its
// keyword bits (VMailbox::keywordNames). Versions that predate it find the tail by
// counting back from the line end as before and take the field for the end of the return
// path, which they never read again: they open such files unchanged. A separator without
// the field reads as mod-sequence 1 and no keywords; the field is written in place, so a
// change never moves the message.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "mailbox/VMessageElement.h"

inline constexpr std::string_view tMessageSeparator = "From ";
inline constexpr char tUnknownReturnPath[] = "<Unknown>";  // the same entity as in queue/VMessage.h
inline constexpr std::string_view flagMarkers = "SAFD1234";
inline constexpr std::size_t kSeparatorTailLength = 48;
inline constexpr std::size_t kUUCPDateLength = 24;
inline constexpr std::size_t kTextFlagsLength = 8;
// Counting back from the line end (the CR, or the LF of a line without CR).
inline constexpr std::size_t kFlagsBeforeLineEnd = 21;
inline constexpr std::int64_t kLargestStoredUID = 999999999999;
// The extension field: "M" + 16 digits + " K" + 16 hex digits, then the blank of the tail.
inline constexpr std::size_t kSeparatorExtLength = 35;
// Counting back from the line end to the first byte of the extension field.
inline constexpr std::size_t kExtBeforeLineEnd = kSeparatorTailLength + kSeparatorExtLength;
inline constexpr std::uint64_t kLargestStoredModSeq = 9999999999999999;

// The 8 flag characters of a separator: "S", "A", "F", "D" for the first four stored flags
// and "1" in the fifth position for kDeleted, "_" else. Files written before kDeleted was
// stored hold "_" there and read as before.
std::array<char, kTextFlagsLength> SetTextFlags(messageFlags flags);
// The stored flags that the first five flag characters name.
messageFlags ReadTextFlags(std::string_view text);

// "Thu Mar 05 14:07:09 1998": GMT, English names, zero-padded, always 24 characters.
std::string FormatUUCPDate(std::uint32_t seconds);
// Reads a UUCP date (optional day name, month, day, time, year; no zone) into GMT
// seconds; 0 when it cannot be read or lies outside the 32-bit range.
std::uint32_t ReadUUCPDate(std::string_view text);

// The separator line for `element` (UID, flags, arrival time), with CR LF. Every
// separator but the first of a file has the empty line (CR LF) in front of it. Line
// breaks in the return path become blanks, so it can never split the separator; an empty
// return path is written as "<Unknown>".
std::string ComposeUnixSeparator(const messageElement& element, bool firstMessage,
                                 std::string_view returnPath);

// The extension field for a mod-sequence (at most kLargestStoredModSeq) and keywords.
std::string FormatSeparatorExt(std::uint64_t modSeq, messageKeywords keywords);

struct VSeparatorExt {
  std::uint64_t modSeq = 1;
  messageKeywords keywords = 0;
};
// Reads an extension field of exactly kSeparatorExtLength bytes; none when it is not one.
std::optional<VSeparatorExt> ReadSeparatorExt(std::string_view field);

struct VSeparatorTail {
  std::optional<std::int32_t> uid;  // none when the UID field holds no usable number
  messageFlags flags = 0;
  std::uint32_t internalDate = 0;
  std::optional<VSeparatorExt> ext;  // none when the line has no extension field
};

// Reads the tail of a separator line. `lineEnd` holds the last bytes of the line without
// its line end (at least kExtBeforeLineEnd + 1 of them when there are so many, so that the
// extension field is seen); the tail is found by counting back from the end, so return
// paths may hold blanks. None when the line is too short or the fixed characters are not
// in place.
std::optional<VSeparatorTail> ReadSeparatorTail(std::string_view lineEnd);
