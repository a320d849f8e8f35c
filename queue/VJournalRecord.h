#pragma once
// The on-disk layout of the queue journal ("queue.journal" in the queue directory), as pure
// functions: no files, no locks. The journal is a ring of records in a preallocated file:
//
//   offset 0 and 512: two checkpoint slots (written in turn; the valid one with the higher
//                     counter wins, so a torn slot write leaves the other in force)
//   offset 4096 ...:  records, each at an 8-byte boundary, never across the file's end
//
// Record header (32 bytes, little endian), then `length` payload bytes:
//   0 magic "ZQJR"  4 type  5..7 zero  8 length  12 file ID  16 sequence (64 bits)
//   24 CRC-32C of payload, then header (with this field zero)  28 zero
// The sequence number grows by one per record over the journal's whole life, so a record
// left from an earlier lap of the ring never passes for the next one; a record cut short by
// a crash fails its checksum. Either ends a scan.
//
// Checkpoint slot (48 bytes): magic "ZQJC", version 1, counter (64), tail offset (64),
// tail sequence (64), file size (64), CRC-32C of the 40 bytes before it, zero.
// Records from the tail on (the sequence at the tail given) are not yet known to be stored
// in their queue files; everything before the tail is.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

inline constexpr char journalFileName[] = "queue.journal";
inline constexpr std::uint64_t kJournalDataStart = 4096;
inline constexpr std::uint64_t kJournalSlotOffsets[2] = {0, 512};
inline constexpr std::size_t kJournalHeaderSize = 32;
inline constexpr std::size_t kJournalSlotSize = 48;

enum class VJournalRecordType : std::uint8_t {
  kMessage = 1,  // payload: the whole "msg" file as submitted
  kDone = 2,     // the file left the queue (or was never acknowledged): replay skips its ID
  kWrap = 3,     // the ring goes on at kJournalDataStart
};

struct VJournalRecordHeader {
  VJournalRecordType type = VJournalRecordType::kMessage;
  std::uint32_t length = 0;
  std::uint32_t fileID = 0;
  std::uint64_t sequence = 0;
  std::uint32_t crc = 0;
};

struct VJournalCheckpoint {
  std::uint64_t counter = 0;
  std::uint64_t tailOffset = kJournalDataStart;
  std::uint64_t tailSequence = 1;
  std::uint64_t fileSize = 0;
};

// Bytes a record with `payloadLength` bytes takes, padding to 8 included.
std::uint64_t JournalRecordSpan(std::uint64_t payloadLength);
// The 32 header bytes of a record whose payload has `payloadLength` bytes and the checksum
// `payloadCRC` (CRC32C of it): the payload's checksum is made before the record has its
// place and sequence, outside any lock.
std::string EncodeJournalHeader(VJournalRecordType type, std::uint32_t fileID,
                                std::uint64_t sequence, std::uint32_t payloadLength,
                                std::uint32_t payloadCRC);
// The header's fields when its magic and type are right (the checksum is checked by the
// caller, which has the payload); nullopt otherwise.
std::optional<VJournalRecordHeader> DecodeJournalHeader(std::string_view header);
// Whether `header` (as decoded) and `payload` carry the checksum the header holds.
bool JournalRecordIntact(std::string_view headerBytes, std::string_view payload);

std::string EncodeJournalCheckpoint(const VJournalCheckpoint& checkpoint);
std::optional<VJournalCheckpoint> DecodeJournalCheckpoint(std::string_view slot);
// The checkpoint in force: the valid slot with the higher counter; nullopt when neither is.
std::optional<VJournalCheckpoint> ChooseJournalCheckpoint(std::string_view slot0,
                                                          std::string_view slot1);

// One record found by a scan; the payload is read only for message records.
struct VJournalScannedRecord {
  VJournalRecordType type;
  std::uint32_t fileID;
  std::uint64_t sequence;
  std::string payload;
};
struct VJournalScan {
  std::vector<VJournalScannedRecord> records;   // message and done records, in order
  std::uint64_t endOffset = kJournalDataStart;  // where the next record goes
  std::uint64_t nextSequence = 1;
};
// Reads `length` bytes at `offset` into `out`; false when they cannot all be read.
using VJournalReader = std::function<bool(std::uint64_t offset, std::size_t length, char* out)>;
// Reads the records from the checkpoint's tail on, in sequence, until one is missing, from
// an earlier lap, cut short or damaged; that one and everything after it were never
// acknowledged. `fileSize` is the journal's size.
VJournalScan ScanJournal(const VJournalReader& read, std::uint64_t fileSize,
                         const VJournalCheckpoint& from);

// Whether `stored` (a queue file as found on disk) is the file `submitted` became: the same
// length and the same bytes, except the status prefixes of its recipient lines, which the
// dequeuer rewrites in place as it delivers.
bool SameQueueFile(std::string_view submitted, std::string_view stored);
