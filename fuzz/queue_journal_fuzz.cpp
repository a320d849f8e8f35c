// The queue journal's scan, which decides at start which accepted messages are written out
// again: it reads a file that a crash may have left torn or that the disk may have damaged.
//
// Any bytes, taken as a whole journal: the scan never reads outside the file, returns records
// in sequence from the checkpoint's tail, and ends where the next record would go, inside the
// ring.
//
// Well-formed: records written as the journal writes them (message and done records with
// fuzzed IDs and payloads) come back whole and in order; with one byte of one record changed,
// exactly the records before it come back (a damaged record and everything after it were
// never acknowledged), and a changed byte between records (the padding) loses nothing.
//
// Input: one byte choosing the test, then the bytes (any bytes) or the records (well-formed).

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "core/VCRC32C.h"
#include "fuzz/VFuzzCheck.h"
#include "queue/VJournalRecord.h"

namespace {

VJournalReader ReaderOf(const std::string& image) {
  return [&image](std::uint64_t offset, std::size_t length, char* out) {
    if (offset > image.size() || length > image.size() - offset)
      return false;
    std::memcpy(out, image.data() + offset, length);
    return true;
  };
}

void CheckAnyBytes(std::string_view data) {
  std::string image(data);
  // Large enough for the slots and a data area; the size a journal has is a multiple of 8.
  image.resize(std::max<std::size_t>(image.size(), kJournalDataStart + 64) / 8 * 8, '\0');
  const std::uint64_t size = image.size();
  VJournalCheckpoint from;
  from.fileSize = size;
  if (auto chosen = ChooseJournalCheckpoint(
          std::string_view(image).substr(kJournalSlotOffsets[0], kJournalSlotSize),
          std::string_view(image).substr(kJournalSlotOffsets[1], kJournalSlotSize))) {
    from = *chosen;
    if (from.fileSize != size || from.tailOffset < kJournalDataStart || from.tailOffset >= size ||
        from.tailOffset % 8 != 0)
      return;  // a checkpoint of another file: the journal is made anew, never scanned
  }
  const VJournalScan scan = ScanJournal(ReaderOf(image), size, from);
  std::uint64_t previous = from.tailSequence - 1;
  for (const VJournalScannedRecord& record : scan.records) {
    FuzzCheck(record.sequence > previous, "records out of sequence");
    FuzzCheck(
        record.type == VJournalRecordType::kMessage || record.type == VJournalRecordType::kDone,
        "a scan returned a wrap record");
    previous = record.sequence;
  }
  FuzzCheck(scan.nextSequence > previous, "the next sequence is not past the last record");
  FuzzCheck(scan.endOffset >= kJournalDataStart && scan.endOffset <= size,
            "the end lies outside the ring");
}

struct Written {
  VJournalRecordType type;
  std::uint32_t fileID;
  std::string payload;
  std::uint64_t start;  // the record's first byte in the image
  std::uint64_t end;    // past its payload (its padding not included)
};

// Records from the fuzz input: a type bit, an ID byte, a length byte, then the payload.
std::vector<Written> RecordsFrom(std::string_view& data, std::uint64_t room) {
  std::vector<Written> records;
  std::uint64_t at = kJournalDataStart;
  while (data.size() >= 3) {
    Written record;
    record.type = (data[0] & 1) != 0 ? VJournalRecordType::kDone : VJournalRecordType::kMessage;
    record.fileID = static_cast<std::uint8_t>(data[1]) * 10007u;
    std::size_t length = static_cast<std::uint8_t>(data[2]);
    data.remove_prefix(3);
    if (record.type == VJournalRecordType::kMessage) {
      length = std::min(length, data.size());
      record.payload = std::string(data.substr(0, length));
      data.remove_prefix(length);
    }
    const std::uint64_t span = JournalRecordSpan(record.payload.size());
    if (at + span > room)
      break;
    record.start = at;
    record.end = at + kJournalHeaderSize + record.payload.size();
    at += span;
    records.push_back(std::move(record));
  }
  return records;
}

void CheckWellFormed(std::string_view data) {
  if (data.size() < 2)
    return;
  // Where to change one byte (0: nowhere), as a share of the written bytes.
  const std::uint8_t damage = static_cast<std::uint8_t>(data[0]);
  const std::uint8_t flip = static_cast<std::uint8_t>(data[1]) | 1;
  data.remove_prefix(2);
  constexpr std::uint64_t kSize = kJournalDataStart + 16384;
  const std::vector<Written> records = RecordsFrom(data, kSize);
  std::string image(kSize, '\0');
  std::uint64_t sequence = 1;
  for (const Written& record : records) {
    const std::string header = EncodeJournalHeader(
        record.type, record.fileID, sequence++, static_cast<std::uint32_t>(record.payload.size()),
        CRC32C(record.payload));
    image.replace(record.start, header.size(), header);
    image.replace(record.start + header.size(), record.payload.size(), record.payload);
  }
  const std::uint64_t written = records.empty() ? 0 : records.back().end - kJournalDataStart;
  std::size_t expected = records.size();
  if (damage != 0 && written != 0) {
    const std::uint64_t position = kJournalDataStart + (written - 1) * damage / 255;
    image[position] = static_cast<char>(image[position] ^ flip);
    for (std::size_t i = 0; i < records.size(); ++i) {
      if (position >= records[i].start && position < records[i].end) {
        expected = i;
        break;
      }
    }
  }
  VJournalCheckpoint from;
  from.fileSize = kSize;
  const VJournalScan scan = ScanJournal(ReaderOf(image), kSize, from);
  FuzzCheck(scan.records.size() == expected, "a scan found other records than were whole",
            std::to_string(scan.records.size()) + " of " + std::to_string(expected));
  for (std::size_t i = 0; i < scan.records.size() && i < expected; ++i) {
    const VJournalScannedRecord& found = scan.records[i];
    FuzzCheck(found.type == records[i].type && found.fileID == records[i].fileID &&
                  found.sequence == i + 1,
              "a record came back changed");
    if (found.type == VJournalRecordType::kMessage)
      FuzzCheck(found.payload == records[i].payload, "a message came back changed");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  if (size == 0)
    return 0;
  const std::string_view data(reinterpret_cast<const char*>(bytes) + 1, size - 1);
  if (bytes[0] % 2 == 0) {
    CheckAnyBytes(data);
  } else {
    CheckWellFormed(data);
  }
  return 0;
}
