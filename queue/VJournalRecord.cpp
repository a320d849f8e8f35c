/*
 * Lays out the journal's record headers and checkpoint slots as little-endian integers at fixed
 * offsets, each protected by CRC32C. ScanJournal starts from the tail named in a checkpoint and
 * replays records around the ring, following wrap records back to the data start. It stops at the
 * first record that is unreadable, corrupt or out of sequence. Of two checkpoint slots, the valid
 * one with the higher counter wins. SameQueueFile compares a resubmitted queue file with the
 * stored one, skipping the envelope bytes that change during delivery.
 */
#include "queue/VJournalRecord.h"

#include <cstring>

#include "core/VCRC32C.h"
#include "queue/VEnvelope.h"

namespace {

constexpr std::uint32_t kRecordMagic = 0x524A515A;      // "ZQJR" read little endian
constexpr std::uint32_t kCheckpointMagic = 0x434A515A;  // "ZQJC"
constexpr std::uint32_t kCheckpointVersion = 1;
// In the header, the magic is at 0, the type at 4, the length at 8, the file ID at 12 and the
// sequence at 16 through 23, so the CRC follows at 24.
constexpr std::size_t kCRCOffset = 24;
// In a slot, the four 64-bit fields occupy 8 through 39, so the CRC sits at 40.
constexpr std::size_t kSlotCRCOffset = 40;

// Writes the least significant byte first through operator[], so `out` must already hold at + 4
// bytes.
void Put32(std::string& out, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) {
    out[at + static_cast<std::size_t>(i)] = static_cast<char>((value >> (8 * i)) & 0xFF);
  }
}

void Put64(std::string& out, std::size_t at, std::uint64_t value) {
  Put32(out, at, static_cast<std::uint32_t>(value));
  Put32(out, at + 4, static_cast<std::uint32_t>(value >> 32));
}

std::uint32_t Get32(std::string_view in, std::size_t at) {
  std::uint32_t value = 0;
  // Reads from the high byte down. For example, the bytes 01 02 03 04 give 0x04030201.
  for (int i = 3; i >= 0; --i) {
    value = (value << 8) | static_cast<unsigned char>(in[at + static_cast<std::size_t>(i)]);
  }
  return value;
}

std::uint64_t Get64(std::string_view in, std::size_t at) {
  return Get32(in, at) | (static_cast<std::uint64_t>(Get32(in, at + 4)) << 32);
}

// The header is taken by value, so zeroing its CRC field leaves the caller's copy alone. Chaining
// from the payload's CRC makes one stored value cover both the payload and the header, independent
// of its own field.
std::uint32_t RecordCRC(std::string header, std::uint32_t payloadCRC) {
  Put32(header, kCRCOffset, 0);
  return ExtendCRC32C(payloadCRC, header.data(), header.size());
}

}  // namespace

// Rounds header plus payload up to a multiple of 8; a total of 37 gives 40. This keeps every
// record offset 8-aligned, which the checkpoint check below relies on.
std::uint64_t JournalRecordSpan(std::uint64_t payloadLength) {
  return (kJournalHeaderSize + payloadLength + 7) & ~std::uint64_t{7};
}

std::string EncodeJournalHeader(VJournalRecordType type, std::uint32_t fileID,
                                std::uint64_t sequence, std::uint32_t payloadLength,
                                std::uint32_t payloadCRC) {
  std::string header(kJournalHeaderSize, '\0');
  Put32(header, 0, kRecordMagic);
  header[4] = static_cast<char>(type);
  Put32(header, 8, payloadLength);
  Put32(header, 12, fileID);
  Put64(header, 16, sequence);
  // The CRC is computed last, after every other field is in place.
  Put32(header, kCRCOffset, RecordCRC(header, payloadCRC));
  return header;
}

std::optional<VJournalRecordHeader> DecodeJournalHeader(std::string_view header) {
  if (header.size() < kJournalHeaderSize || Get32(header, 0) != kRecordMagic) {
    return std::nullopt;
  }
  // Casting through unsigned char keeps bytes above 127 from sign-extending. Any type outside the
  // three known ones rejects the header.
  const auto type = static_cast<VJournalRecordType>(static_cast<unsigned char>(header[4]));
  if (type != VJournalRecordType::kMessage && type != VJournalRecordType::kDone &&
      type != VJournalRecordType::kWrap) {
    return std::nullopt;
  }
  return VJournalRecordHeader{type, Get32(header, 8), Get32(header, 12), Get64(header, 16),
                              Get32(header, kCRCOffset)};
}

bool JournalRecordIntact(std::string_view headerBytes, std::string_view payload) {
  return headerBytes.size() >= kJournalHeaderSize &&
         RecordCRC(std::string(headerBytes.substr(0, kJournalHeaderSize)), CRC32C(payload)) ==
             Get32(headerBytes, kCRCOffset);
}

std::string EncodeJournalCheckpoint(const VJournalCheckpoint& checkpoint) {
  std::string slot(kJournalSlotSize, '\0');
  Put32(slot, 0, kCheckpointMagic);
  Put32(slot, 4, kCheckpointVersion);
  Put64(slot, 8, checkpoint.counter);
  Put64(slot, 16, checkpoint.tailOffset);
  Put64(slot, 24, checkpoint.tailSequence);
  Put64(slot, 32, checkpoint.fileSize);
  // The slot's CRC covers bytes 0 through 39.
  Put32(slot, kSlotCRCOffset, CRC32C(std::string_view(slot).substr(0, kSlotCRCOffset)));
  return slot;
}

std::optional<VJournalCheckpoint> DecodeJournalCheckpoint(std::string_view slot) {
  if (slot.size() < kJournalSlotSize || Get32(slot, 0) != kCheckpointMagic ||
      Get32(slot, 4) != kCheckpointVersion ||
      CRC32C(slot.substr(0, kSlotCRCOffset)) != Get32(slot, kSlotCRCOffset)) {
    return std::nullopt;
  }
  VJournalCheckpoint checkpoint{Get64(slot, 8), Get64(slot, 16), Get64(slot, 24), Get64(slot, 32)};
  // Decoded fields are rejected unless the tail lies in the data area, is 8-aligned and falls
  // before the end of the file.
  if (checkpoint.tailOffset < kJournalDataStart || checkpoint.tailOffset % 8 != 0 ||
      checkpoint.fileSize <= kJournalDataStart || checkpoint.tailOffset >= checkpoint.fileSize) {
    return std::nullopt;
  }
  return checkpoint;
}

std::optional<VJournalCheckpoint> ChooseJournalCheckpoint(std::string_view slot0,
                                                          std::string_view slot1) {
  const std::optional<VJournalCheckpoint> first = DecodeJournalCheckpoint(slot0);
  const std::optional<VJournalCheckpoint> second = DecodeJournalCheckpoint(slot1);
  if (first && second) {
    // On equal counters, slot0 wins. If neither slot decodes, nullopt comes back.
    return first->counter >= second->counter ? first : second;
  }
  return first ? first : second;
}

VJournalScan ScanJournal(const VJournalReader& read, std::uint64_t fileSize,
                         const VJournalCheckpoint& from) {
  VJournalScan scan;
  std::uint64_t offset = from.tailOffset;
  std::uint64_t sequence = from.tailSequence;
  std::uint64_t scanned = 0;  // bytes passed: a ring is read at most once round
  const std::uint64_t capacity = fileSize > kJournalDataStart ? fileSize - kJournalDataStart : 0;
  std::string header(kJournalHeaderSize, '\0');
  for (;;) {
    // When the tail leaves too little room for a header, the gap is counted and reading resumes at
    // the data start.
    if (offset + kJournalHeaderSize > fileSize) {
      scanned += fileSize - offset;  // too little room for a record: the ring goes on
      offset = kJournalDataStart;
    }
    // Once `scanned` reaches the ring's capacity, a ring full of valid records cannot loop
    // forever.
    if (scanned >= capacity || !read(offset, kJournalHeaderSize, header.data())) {
      break;
    }
    const std::optional<VJournalRecordHeader> decoded = DecodeJournalHeader(header);
    // Requiring the expected sequence stops the scan at records left from an earlier lap. A record
    // must also fit before the end of the file.
    if (!decoded || decoded->sequence != sequence ||
        offset + JournalRecordSpan(decoded->length) > fileSize) {
      break;
    }
    std::string payload(decoded->length, '\0');
    if (!read(offset + kJournalHeaderSize, payload.size(), payload.data()) ||
        !JournalRecordIntact(header, payload)) {
      break;
    }
    ++sequence;
    // A wrap record advances the sequence but is not returned.
    if (decoded->type == VJournalRecordType::kWrap) {
      scanned += fileSize - offset;
      offset = kJournalDataStart;
      continue;
    }
    const std::uint64_t span = JournalRecordSpan(decoded->length);
    offset += span;
    scanned += span;
    scan.records.push_back(
        {decoded->type, decoded->fileID, decoded->sequence,
         decoded->type == VJournalRecordType::kMessage ? std::move(payload) : std::string()});
  }
  // The offset and sequence where the scan stopped, which is where the next record goes.
  scan.endOffset = offset;
  scan.nextSequence = sequence;
  return scan;
}

bool SameQueueFile(std::string_view submitted, std::string_view stored) {
  if (submitted.size() != stored.size()) {
    return false;
  }
  // The envelope's lines come first: a marker letter and a blank each. A recipient line's
  // first bytes change as it is delivered; the rest of the file never changes.
  std::size_t lineStart = 0;
  std::size_t compared = 0;
  // Handles only leading lines that start with a letter from "PROIH" followed by a space. The '\0'
  // check is needed because strchr matches the string's terminator.
  while (lineStart + 1 < submitted.size() && submitted[lineStart + 1] == ' ' &&
         submitted[lineStart] != '\0' && std::strchr("PROIH", submitted[lineStart]) != nullptr) {
    const std::size_t lineEnd = submitted.find("\r\n", lineStart);
    if (lineEnd == std::string_view::npos) {
      break;
    }
    // A recipient's status prefix is rewritten as it is delivered, a hold line's marker
    // when the administrator releases the message.
    const std::size_t changing = submitted[lineStart] == 'R'   ? kUpdatedEnvelopeLength
                                 : submitted[lineStart] == 'H' ? 1
                                                               : 0;
    // For a recipient or hold line, the bytes since the last compared point up to this line are
    // compared, then its changing prefix is skipped. For example, an R line at 50 moves `compared`
    // to 50 + kUpdatedEnvelopeLength.
    if (changing != 0 && lineStart + changing <= lineEnd) {
      if (submitted.substr(compared, lineStart - compared) !=
          stored.substr(compared, lineStart - compared)) {
        return false;
      }
      compared = lineStart + changing;
    }
    lineStart = lineEnd + 2;
  }
  // Everything after the last skipped prefix must match exactly.
  return submitted.substr(compared) == stored.substr(compared);
}
