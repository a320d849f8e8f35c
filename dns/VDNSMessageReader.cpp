/*
 * Reads a whole DNS message into its header fields, its questions and its three record sections,
 * carrying one index from the end of the header through each section in wire order. ReadDNSMessage
 * takes the counts from the header and decodes each question, then calls ReadRecords for the
 * answer, authority and additional counts. ReadRecords records where each record starts and where
 * its data sits instead of copying the data. Every fixed-size read is preceded by a check of the
 * bytes left, so a message that is cut short fails with a reason.
 */
#include "dns/VDNSMessageReader.h"

#include "core/VUtilities_Text.h"
#include "dns/VDNSPacket.h"

namespace {

// Type, class, TTL and RDLENGTH behind a record's owner name; type and class behind a
// question's name.
constexpr std::size_t kRecordFixedSize = 10;
constexpr std::size_t kQuestionFixedSize = 4;

// Big-endian: the bytes 0x01 0x2C read as 300. Callers check the bounds first.
std::uint16_t Read16(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint16_t>((bytes[at] << 8) | bytes[at + 1]);
}

std::uint32_t Read32(std::span<const std::uint8_t> bytes, std::size_t at) {
  return (std::uint32_t{Read16(bytes, at)} << 16) | Read16(bytes, at + 2);
}

// Reads `count` records from `index` on; false, with `error` set, when one is cut short.
bool ReadRecords(std::span<const std::uint8_t> message, std::size_t& index, std::uint16_t count,
                 std::vector<VDNSMessageRecord>& records, std::string& error) {
  for (std::uint16_t i = 0; i < count; ++i) {
    VDNSMessageRecord record;
    // Taken before the owner name is decoded, so the offset covers the whole record.
    record.start = index;
    VResult<std::string> owner = DecodeDNSName(message, index, VDNSNameKind::kQueryName);
    if (!owner.ok()) {
      error = owner.status().text();
      return false;
    }
    // DecodeDNSName leaves `index` no further than the message's end, so this subtraction cannot
    // wrap.
    if (message.size() - index < kRecordFixedSize) {
      error = "DNS record cut short";
      return false;
    }
    record.owner = std::move(owner.value());
    record.type = Read16(message, index);
    record.recordClass = Read16(message, index + 2);
    record.ttl = Read32(message, index + 4);
    record.dataLength = Read16(message, index + 8);
    record.dataOffset = index + kRecordFixedSize;
    // With a 40-byte message, dataOffset 35 and dataLength 8, only 5 bytes are left, so the record
    // is refused.
    if (message.size() - record.dataOffset < record.dataLength) {
      error = "DNS record data cut short";
      return false;
    }
    // Skips the data, so the next record starts right after it.
    index = record.dataOffset + record.dataLength;
    records.push_back(std::move(record));
  }
  return true;
}

}  // namespace

VResult<VDNSMessage> ReadDNSMessage(std::span<const std::uint8_t> message) {
  if (message.size() < kDNSHeaderSize) {
    return VStatus::Error("DNS message shorter than its header");
  }
  VDNSMessage read;
  read.id = Read16(message, 0);
  read.flags = Read16(message, 2);
  const std::uint16_t questions = Read16(message, 4);
  std::size_t index = kDNSHeaderSize;
  for (std::uint16_t i = 0; i < questions; ++i) {
    VResult<std::string> name = DecodeDNSName(message, index, VDNSNameKind::kQueryName);
    if (!name.ok()) {
      return name.status();
    }
    if (message.size() - index < kQuestionFixedSize) {
      return VStatus::Error("DNS question cut short");
    }
    read.questions.push_back(
        {std::move(name.value()), Read16(message, index), Read16(message, index + 2)});
    index += kQuestionFixedSize;
  }
  std::string error;
  // The sections share `index`, so they must be read in this order; the first failure stops the
  // rest and its text is returned.
  if (!ReadRecords(message, index, Read16(message, 6), read.answers, error) ||
      !ReadRecords(message, index, Read16(message, 8), read.authority, error) ||
      !ReadRecords(message, index, Read16(message, 10), read.additional, error)) {
    return VStatus::Error(error);
  }
  return read;
}

bool SameDNSName(std::string_view a, std::string_view b) {
  return EqualStringsNoCase(a, b);
}

// Only the answer section is searched, and owners are compared regardless of letter case.
bool HasSOARecordOf(const VDNSMessage& message, std::string_view name) {
  for (const VDNSMessageRecord& record : message.answers) {
    if (record.type == kDNSTypeSOA && SameDNSName(record.owner, name)) {
      return true;
    }
  }
  return false;
}
