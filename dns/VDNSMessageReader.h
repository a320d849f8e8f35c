#pragma once
// A reader of whole DNS messages: the header, the questions and every record of the three
// record sections, with each record's data left in place (an offset into the message). The
// resolver's own parsers read the answer section of one type; the dynamic-update code needs
// the rest: the SOA of a zone apex, and the TSIG record that ends a signed answer (where the
// offset of its start matters, since the MAC covers the message up to it). Pure functions on
// bytes, fuzzed by fuzz/dns_message_fuzz.cpp.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/VStatus.h"

// Record types and classes the dynamic-update code writes or reads besides VDNSType's.
inline constexpr std::uint16_t kDNSTypeSOA = 6;
inline constexpr std::uint16_t kDNSTypeTSIG = 250;
inline constexpr std::uint16_t kDNSTypeANY = 255;
inline constexpr std::uint16_t kDNSClassNONE = 254;
inline constexpr std::uint16_t kDNSClassANY = 255;

// One resource record as it stands in a message.
struct VDNSMessageRecord {
  std::string owner;  // decoded, without a trailing dot; empty for the root
  std::uint16_t type = 0;
  std::uint16_t recordClass = 0;
  std::uint32_t ttl = 0;
  std::size_t start = 0;       // offset of the record's first byte (its owner name)
  std::size_t dataOffset = 0;  // offset of its data
  std::size_t dataLength = 0;
};

// One question (the zone of an UPDATE message has this form too).
struct VDNSMessageQuestion {
  std::string name;
  std::uint16_t type = 0;
  std::uint16_t questionClass = 0;
};

// A message read whole. In an UPDATE message the sections are zone, prerequisites, updates and
// additional records (RFC 2136 2), in the same places.
struct VDNSMessage {
  std::uint16_t id = 0;
  std::uint16_t flags = 0;
  std::vector<VDNSMessageQuestion> questions;
  std::vector<VDNSMessageRecord> answers;
  std::vector<VDNSMessageRecord> authority;
  std::vector<VDNSMessageRecord> additional;

  bool isResponse() const { return (flags & 0x8000) != 0; }
  bool isTruncated() const { return (flags & 0x0200) != 0; }
  unsigned opcode() const { return (flags >> 11) & 0xF; }
  unsigned rcode() const { return flags & 0xF; }
};

// Reads `message` whole. Fails, with a reason for the log, on a message shorter than its
// header, a name DecodeDNSName refuses (names are read as asked names: blanks allowed), or a
// section that runs past the end. Bytes after the last record are ignored.
VResult<VDNSMessage> ReadDNSMessage(std::span<const std::uint8_t> message);

// Whether two names are the same, letter case aside (names compare so in DNS, RFC 4343).
bool SameDNSName(std::string_view a, std::string_view b);

// Whether the answer section of a read response holds an SOA record owned by `name`: then
// `name` is the apex of a zone. A CNAME's target's SOA does not count: an update goes to the
// zone of the name itself.
bool HasSOARecordOf(const VDNSMessage& message, std::string_view name);
