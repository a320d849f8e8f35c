// Reading and writing one TLSA record.

#include "net/VTLSARecord.h"

#include <cstdio>

namespace {

constexpr std::size_t kSHA256Size = 32;
constexpr std::size_t kSHA512Size = 64;

}  // namespace

// Three header bytes come first, then the association data. A 35-byte input with matching 1 keeps
// 32 data bytes and passes, while 34 bytes fail. Matching types other than 1 and 2 are not
// length-checked, and the 4-byte minimum leaves at least one data byte.
std::optional<VTLSARecord> ParseTLSARecord(std::span<const std::uint8_t> data) {
  if (data.size() < 4) {
    return std::nullopt;
  }
  VTLSARecord record;
  record.usage = data[0];
  record.selector = data[1];
  record.matching = data[2];
  record.data.assign(data.begin() + 3, data.end());
  if ((record.matching == 1 && record.data.size() != kSHA256Size) ||
      (record.matching == 2 && record.data.size() != kSHA512Size)) {
    return std::nullopt;
  }
  return record;
}

bool IsUsableSMTPTLSARecord(const VTLSARecord& record) {
  return (record.usage == 2 || record.usage == 3) && record.selector <= 1 && record.matching <= 2;
}

std::string TLSADataHex(const std::vector<std::uint8_t>& data) {
  std::string text;
  for (const std::uint8_t byte : data) {
    char pair[3];
    // Each byte becomes two hex digits, so a SHA-256 digest prints as 64 characters; pair also
    // holds the terminator.
    std::snprintf(pair, sizeof pair, "%02x", static_cast<unsigned>(byte));
    text += pair;
  }
  return text;
}

std::string TLSARecordText(const VTLSARecord& record) {
  return std::to_string(record.usage) + " " + std::to_string(record.selector) + " " +
         std::to_string(record.matching) + " " + TLSADataHex(record.data);
}
