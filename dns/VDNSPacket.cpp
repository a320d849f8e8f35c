#include "dns/VDNSPacket.h"

#include <algorithm>
#include <array>

#include "core/VUtilities_Text.h"

namespace {

constexpr std::uint16_t kFlagQR = 0x8000;
constexpr std::uint16_t kFlagTC = 0x0200;
constexpr std::uint16_t kFlagRD = 0x0100;
constexpr std::uint16_t kRCodeMask = 0x000F;
// Type, class, TTL and RDLENGTH behind a record's owner name.
constexpr std::size_t kRecordFixedSize = 10;
constexpr std::uint8_t kPointerBits = 0xC0;

constexpr std::array<const char*, 17> kTypeNames = {"T0",  "A",     "NS",  "T3", "T4",  "CNAME",
                                                    "SOA", "T7",    "T8",  "T9", "T10", "T11",
                                                    "PTR", "HINFO", "T14", "MX", "TXT"};
// CNAME records followed from the asked name before the rest of a chain is ignored.
constexpr int kCNAMEChainMax = 16;

constexpr std::array<const char*, 6> kResponseCodeTexts = {"OK",
                                                           "DNR format error",
                                                           "DNS server failure",
                                                           "host name is unknown",
                                                           "DNS operation is not implemented",
                                                           "DNS operation is refused"};

std::uint16_t Read16(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint16_t>((bytes[at] << 8) | bytes[at + 1]);
}

void Append16(std::vector<std::uint8_t>& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value & 0xFF));
}

// Bytes a host name in an answer may hold (an exchange, a PTR name, a service target): a blank,
// a control byte or a non-ASCII byte would end up in log lines, SMTP replies and relay names.
bool IsNameByte(std::uint8_t byte) {
  return byte > 32 && byte < 127;
}

// Bytes a name that is asked about, and the owner names echoing it, may hold: also a blank,
// which SPF's macros put into names ("%_", RFC 7208 7.3). Such names only go back into
// questions and log lines.
bool IsQueryNameByte(std::uint8_t byte) {
  return byte >= 32 && byte < 127;
}

// The fixed part of a resource record: owner name, type, RDLENGTH; `index` is left at the data.
struct VRecordHeader {
  std::string owner;
  std::uint16_t type = 0;
  std::size_t dataLength = 0;
};

std::optional<VRecordHeader> ReadRecordHeader(std::span<const std::uint8_t> message,
                                              std::size_t& index) {
  VResult<std::string> owner = DecodeDNSName(message, index, VDNSNameKind::kQueryName);
  if (!owner.ok() || message.size() - index < kRecordFixedSize) {
    return std::nullopt;
  }
  VRecordHeader header;
  header.owner = std::move(owner.value());
  header.type = Read16(message, index);
  header.dataLength = Read16(message, index + 8);
  index += kRecordFixedSize;
  if (message.size() - index < header.dataLength) {
    return std::nullopt;
  }
  return header;
}

// Skips the question section; false when a question is cut short.
bool SkipQuestions(std::span<const std::uint8_t> message, std::size_t& index) {
  const std::uint16_t questions = Read16(message, 4);
  for (std::uint16_t i = 0; i < questions; ++i) {
    if (!DecodeDNSName(message, index, VDNSNameKind::kQueryName).ok() ||
        message.size() - index < 4) {
      return false;
    }
    index += 4;
  }
  return true;
}

}  // namespace

std::optional<std::string> FindHighestMXRecord(dnsMXSearchResult& result) {
  dnsMXRelay* best = nullptr;
  for (dnsMXRelay& relay : result.relays) {
    // Strictly lower only: among equal preferences the earlier entry stays chosen.
    if (!relay.taken && (best == nullptr || relay.priority < best->priority)) {
      best = &relay;
    }
  }
  if (best == nullptr) {
    return std::nullopt;
  }
  best->taken = true;
  return best->hostName;
}

std::string DNSTypeName(std::uint16_t type) {
  if (type < kTypeNames.size()) {
    return kTypeNames[type];
  }
  if (type == static_cast<std::uint16_t>(VDNSType::kSRV)) {
    return "SRV";
  }
  if (type == static_cast<std::uint16_t>(VDNSType::kAAAA)) {
    return "AAAA";
  }
  return "T" + std::to_string(type);
}

std::string DNSResponseCodeText(unsigned rcode) {
  if (rcode < kResponseCodeTexts.size()) {
    return kResponseCodeTexts[rcode];
  }
  return "DNS code " + std::to_string(rcode);
}

bool IsQueryableHostName(std::string_view name) {
  if (name.empty() || name.size() > kDNSQueryNameMax) {
    return false;
  }
  std::size_t labelLength = 0;
  for (const char c : name) {
    if (c == '.') {
      if (labelLength == 0) {
        return false;
      }
      labelLength = 0;
      continue;
    }
    if (!IsQueryNameByte(static_cast<std::uint8_t>(c)) || ++labelLength > kDNSLabelMax) {
      return false;
    }
  }
  return labelLength != 0;  // a trailing dot leaves an empty last label
}

VResult<std::vector<std::uint8_t>> EncodeDNSQuery(std::uint16_t id, std::string_view name,
                                                  VDNSType type) {
  if (!IsQueryableHostName(name)) {
    return VStatus::Error(tBadHostName);
  }
  std::vector<std::uint8_t> query;
  query.reserve(kDNSHeaderSize + name.size() + 6);
  Append16(query, id);
  Append16(query, kFlagRD);
  Append16(query, 1);  // QDCOUNT
  Append16(query, 0);
  Append16(query, 0);
  Append16(query, 0);
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t dot = name.find('.', start);
    if (dot == std::string_view::npos) {
      dot = name.size();
    }
    query.push_back(static_cast<std::uint8_t>(dot - start));
    query.insert(query.end(), name.begin() + static_cast<std::ptrdiff_t>(start),
                 name.begin() + static_cast<std::ptrdiff_t>(dot));
    start = dot + 1;
  }
  query.push_back(0);
  Append16(query, static_cast<std::uint16_t>(type));
  Append16(query, kDNSClassIN);
  return query;
}

std::optional<std::uint16_t> DNSMessageID(std::span<const std::uint8_t> message) {
  if (message.size() < kDNSHeaderSize) {
    return std::nullopt;
  }
  return Read16(message, 0);
}

VResult<std::string> DecodeDNSName(std::span<const std::uint8_t> message, std::size_t& index,
                                   VDNSNameKind kind) {
  const auto allowed = kind == VDNSNameKind::kHostName ? IsNameByte : IsQueryNameByte;
  std::string name;
  std::size_t scan = index;
  bool followedPointer = false;
  int pointers = 0;
  for (;;) {
    if (scan >= message.size()) {
      return VStatus::Error("Bad DNS response data: scan=" + std::to_string(scan));
    }
    const std::uint8_t length = message[scan];
    if ((length & kPointerBits) == kPointerBits) {
      if (scan + 1 >= message.size()) {
        return VStatus::Error("Bad DNS response data: scan=" + std::to_string(scan));
      }
      // Counting every pointer bounds the walk whatever the pointers point at.
      if (++pointers > kDNSMaxPointers) {
        return VStatus::Error("Bad DNS response data: too many references");
      }
      if (!followedPointer) {
        index = scan + 2;
        followedPointer = true;
      }
      scan = static_cast<std::size_t>(((length & ~kPointerBits) << 8) | message[scan + 1]);
      continue;
    }
    if ((length & kPointerBits) != 0) {
      return VStatus::Error("Bad DNS response data: label type");
    }
    if (length == 0) {
      if (!followedPointer) {
        index = scan + 1;
      }
      return name;
    }
    // The label and at least the terminating byte after it must lie inside the message.
    if (message.size() - scan <= static_cast<std::size_t>(length) + 1) {
      return VStatus::Error("Bad DNS response data: scan=" + std::to_string(scan));
    }
    if (!name.empty()) {
      name.push_back('.');
    }
    for (std::size_t i = scan + 1; i <= scan + length; ++i) {
      if (!allowed(message[i]) || message[i] == '.') {
        return VStatus::Error("Bad DNS response data: bad name byte");
      }
      name.push_back(static_cast<char>(message[i]));
    }
    if (name.size() > kDNSDecodedNameMax) {
      return VStatus::Error("Bad DNS response data: name too long");
    }
    scan += 1 + length;
  }
}

bool DNSResponseMatchesQuery(std::span<const std::uint8_t> response,
                             std::span<const std::uint8_t> query) {
  if (response.size() < kDNSHeaderSize || query.size() < kDNSHeaderSize ||
      (Read16(response, 2) & kFlagQR) == 0 || Read16(response, 0) != Read16(query, 0) ||
      Read16(response, 4) == 0) {
    return false;
  }
  std::size_t responseIndex = kDNSHeaderSize;
  std::size_t queryIndex = kDNSHeaderSize;
  VResult<std::string> echoed = DecodeDNSName(response, responseIndex, VDNSNameKind::kQueryName);
  VResult<std::string> asked = DecodeDNSName(query, queryIndex, VDNSNameKind::kQueryName);
  if (!echoed.ok() || !asked.ok() || !EqualStringsNoCase(echoed.value(), asked.value()) ||
      response.size() - responseIndex < 4 || query.size() - queryIndex < 4) {
    return false;
  }
  return Read16(response, responseIndex) == Read16(query, queryIndex) &&
         Read16(response, responseIndex + 2) == Read16(query, queryIndex + 2);
}

VStatus CheckDNSResponseHeader(std::span<const std::uint8_t> response) {
  if (response.size() < kDNSHeaderSize || (Read16(response, 2) & kFlagQR) == 0) {
    return VStatus::Error("Bad DNS response");
  }
  const std::uint16_t flags = Read16(response, 2);
  if ((flags & kFlagTC) != 0) {
    return VStatus::Error("Truncated DNS response");  // the resolver asks again over TCP
  }
  if ((flags & kRCodeMask) != 0) {
    return VStatus::Error(DNSResponseCodeText(flags & kRCodeMask));
  }
  return VStatus::OK();
}

bool IsTruncatedDNSResponse(std::span<const std::uint8_t> response) {
  return response.size() >= kDNSHeaderSize && (Read16(response, 2) & kFlagTC) != 0;
}

VResult<std::vector<VDNSAddressRecord>> ParseDNSAddressResponse(
    std::span<const std::uint8_t> response, std::size_t maxAddresses) {
  std::size_t index = kDNSHeaderSize;
  if (response.size() < kDNSHeaderSize || !SkipQuestions(response, index)) {
    return VStatus::Error("bad Q data format in DNS response");
  }
  const std::uint16_t answers = Read16(response, 6);
  if (answers == 0) {
    return VStatus::Error("no DNS A-data returned");
  }
  std::vector<VDNSAddressRecord> records;
  for (std::uint16_t i = 0; i < answers; ++i) {
    std::optional<VRecordHeader> header = ReadRecordHeader(response, index);
    if (!header) {
      return VStatus::Error("bad RR format in DNS A-response");
    }
    if (header->type == static_cast<std::uint16_t>(VDNSType::kA)) {
      for (std::size_t at = 0; at + 4 <= header->dataLength && records.size() < maxAddresses;
           at += 4) {
        const std::size_t p = index + at;
        const std::uint32_t address = (std::uint32_t{response[p]} << 24) |
                                      (std::uint32_t{response[p + 1]} << 16) |
                                      (std::uint32_t{response[p + 2]} << 8) | response[p + 3];
        records.push_back({header->owner, address});
      }
    }
    index += header->dataLength;
  }
  if (records.empty()) {
    return VStatus::Error("no A-data in DNS response");
  }
  return records;
}

VResult<VDNSMXAnswer> ParseDNSMXResponse(std::span<const std::uint8_t> response) {
  std::size_t index = kDNSHeaderSize;
  if (response.size() < kDNSHeaderSize || !SkipQuestions(response, index)) {
    return VStatus::Error("bad Q data format in DNS response");
  }
  const std::uint16_t answers = Read16(response, 6);
  if (answers == 0) {
    return VStatus::Error("no DNS MX-data returned");
  }
  VDNSMXAnswer answer;
  for (std::uint16_t i = 0; i < answers && answer.result.relays.size() < kMXRelaysMax; ++i) {
    std::optional<VRecordHeader> header = ReadRecordHeader(response, index);
    if (!header) {
      return VStatus::Error("bad RR data format in DNS MX response");
    }
    const std::size_t dataEnd = index + header->dataLength;
    if (header->type == static_cast<std::uint16_t>(VDNSType::kMX)) {
      if (header->dataLength < 3) {
        return VStatus::Error("bad MX record format");
      }
      dnsMXRelay relay;
      relay.priority = Read16(response, index);
      std::size_t nameIndex = index + 2;
      VResult<std::string> host = DecodeDNSName(response, nameIndex);
      // The exchange's own bytes must stay inside the record's data.
      if (!host.ok() || nameIndex > dataEnd) {
        return VStatus::Error("bad MX record format");
      }
      if (host.value().empty()) {
        return VStatus::Error(tNullMXRecord);  // "0 .": the domain takes no mail (RFC 7505)
      }
      relay.hostName = std::move(host.value());
      answer.result.relays.push_back(std::move(relay));
      answer.owners.push_back(std::move(header->owner));
    }
    index = dataEnd;
  }
  if (answer.result.relays.empty()) {
    return VStatus::Error("no MX data in DNS response");
  }
  return answer;
}

namespace {

// A record of the answer section as ParseDNSTXTResponse needs it: its header and where its
// data starts.
struct VAnswerRecord {
  VRecordHeader header;
  std::size_t dataIndex = 0;
};

bool NameIn(const std::vector<std::string>& names, std::string_view name) {
  return std::any_of(names.begin(), names.end(),
                     [name](const std::string& known) { return EqualStringsNoCase(known, name); });
}

// The asked name and the names its CNAME chain reaches in `records`, in any order of the
// records, at most kCNAMEChainMax steps (a loop ends there too).
std::vector<std::string> ChainNames(std::span<const std::uint8_t> response, std::string asked,
                                    const std::vector<VAnswerRecord>& records) {
  std::vector<std::string> names{std::move(asked)};
  for (int step = 0; step < kCNAMEChainMax; ++step) {
    bool grew = false;
    for (const VAnswerRecord& record : records) {
      if (record.header.type != static_cast<std::uint16_t>(VDNSType::kCNAME) ||
          !NameIn(names, record.header.owner)) {
        continue;
      }
      std::size_t at = record.dataIndex;
      VResult<std::string> target = DecodeDNSName(response, at, VDNSNameKind::kQueryName);
      if (target.ok() && at <= record.dataIndex + record.header.dataLength &&
          !NameIn(names, target.value())) {
        names.push_back(std::move(target.value()));
        grew = true;
        break;  // one link per step, so kCNAMEChainMax bounds the names kept
      }
    }
    if (!grew) {
      break;
    }
  }
  return names;
}

// The character-strings of one TXT record's data, joined; none when a string runs past the
// data. A record without any string (not allowed by RFC 1035, but published) reads as an empty
// text, so that the name's other records still count.
std::optional<std::string> JoinCharacterStrings(std::span<const std::uint8_t> data) {
  std::string text;
  for (std::size_t at = 0; at < data.size();) {
    const std::size_t length = data[at];
    if (data.size() - at - 1 < length) {
      return std::nullopt;
    }
    text.append(reinterpret_cast<const char*>(data.data() + at + 1), length);
    at += 1 + length;
  }
  return text;
}

// The records of `type` in the answer section of a checked response that belong to the asked
// name or a name its CNAME chain reaches; at most `maxRecords` (more is the error "too many
// <type> records in DNS response"). `typeName` names the type in the error texts.
VResult<std::vector<VAnswerRecord>> AnswerRecordsOfType(std::span<const std::uint8_t> response,
                                                        VDNSType type, std::size_t maxRecords) {
  const std::string typeName = DNSTypeName(static_cast<std::uint16_t>(type));
  std::size_t index = kDNSHeaderSize;
  if (response.size() < kDNSHeaderSize || Read16(response, 4) == 0) {
    return VStatus::Error("bad Q data format in DNS response");
  }
  std::size_t questionIndex = kDNSHeaderSize;
  VResult<std::string> asked = DecodeDNSName(response, questionIndex, VDNSNameKind::kQueryName);
  if (!asked.ok() || !SkipQuestions(response, index)) {
    return VStatus::Error("bad Q data format in DNS response");
  }
  std::vector<VAnswerRecord> records;
  const std::uint16_t answers = Read16(response, 6);
  for (std::uint16_t i = 0; i < answers; ++i) {
    std::optional<VRecordHeader> header = ReadRecordHeader(response, index);
    if (!header) {
      return VStatus::Error("bad RR data format in DNS " + typeName + " response");
    }
    records.push_back({std::move(*header), index});
    index += records.back().header.dataLength;
  }
  const std::vector<std::string> names = ChainNames(response, std::move(asked.value()), records);
  std::vector<VAnswerRecord> found;
  for (VAnswerRecord& record : records) {
    if (record.header.type != static_cast<std::uint16_t>(type) ||
        !NameIn(names, record.header.owner)) {
      continue;
    }
    if (found.size() == maxRecords) {
      return VStatus::Error("too many " + typeName + " records in DNS response");
    }
    found.push_back(std::move(record));
  }
  return found;
}

// The name inside a record's data at `at`; none when it is bad or runs past the data.
std::optional<std::string> NameInRecord(std::span<const std::uint8_t> response,
                                        const VAnswerRecord& record, std::size_t at) {
  VResult<std::string> name = DecodeDNSName(response, at);
  if (!name.ok() || at > record.dataIndex + record.header.dataLength) {
    return std::nullopt;
  }
  return std::move(name.value());
}

}  // namespace

VResult<std::vector<VDNSTXTRecord>> ParseDNSTXTResponse(std::span<const std::uint8_t> response) {
  VResult<std::vector<VAnswerRecord>> records =
      AnswerRecordsOfType(response, VDNSType::kTXT, kTXTRecordsMax);
  if (!records.ok()) {
    return records.status();
  }
  std::vector<VDNSTXTRecord> texts;
  for (VAnswerRecord& record : records.value()) {
    std::optional<std::string> text =
        JoinCharacterStrings(response.subspan(record.dataIndex, record.header.dataLength));
    if (!text) {
      return VStatus::Error("bad TXT record format");
    }
    texts.push_back({std::move(record.header.owner), std::move(*text)});
  }
  return texts;
}

VResult<std::vector<VDNSSRVRecord>> ParseDNSSRVResponse(std::span<const std::uint8_t> response) {
  VResult<std::vector<VAnswerRecord>> records =
      AnswerRecordsOfType(response, VDNSType::kSRV, kSRVRecordsMax);
  if (!records.ok()) {
    return records.status();
  }
  std::vector<VDNSSRVRecord> services;
  for (VAnswerRecord& record : records.value()) {
    // Priority, weight and port, then at least the root label of the target.
    if (record.header.dataLength < 7) {
      return VStatus::Error("bad SRV record format");
    }
    std::optional<std::string> target = NameInRecord(response, record, record.dataIndex + 6);
    if (!target) {
      return VStatus::Error("bad SRV record format");
    }
    services.push_back({std::move(record.header.owner), Read16(response, record.dataIndex),
                        Read16(response, record.dataIndex + 2),
                        Read16(response, record.dataIndex + 4), std::move(*target)});
  }
  return services;
}

VResult<std::vector<VIPv6Address>> ParseDNSAddress6Response(std::span<const std::uint8_t> response,
                                                            std::size_t maxAddresses) {
  VResult<std::vector<VAnswerRecord>> records =
      AnswerRecordsOfType(response, VDNSType::kAAAA, kAAAARecordsMax);
  if (!records.ok()) {
    return records.status();
  }
  std::vector<VIPv6Address> addresses;
  for (const VAnswerRecord& record : records.value()) {
    if (record.header.dataLength != 16) {
      return VStatus::Error("bad AAAA record format");
    }
    if (addresses.size() < maxAddresses) {
      VIPv6Address address{};
      std::copy_n(response.begin() + static_cast<std::ptrdiff_t>(record.dataIndex), 16,
                  address.begin());
      addresses.push_back(address);
    }
  }
  return addresses;
}

std::string ReverseAddressName(std::uint32_t address) {
  std::string name;
  for (int shift = 0; shift < 32; shift += 8) {
    name += std::to_string((address >> shift) & 0xFF) + ".";
  }
  return name + "in-addr.arpa";
}

VResult<std::vector<std::string>> ParseDNSPTRResponse(std::span<const std::uint8_t> response) {
  VResult<std::vector<VAnswerRecord>> records =
      AnswerRecordsOfType(response, VDNSType::kPTR, kPTRRecordsMax);
  if (!records.ok()) {
    return records.status();
  }
  std::vector<std::string> names;
  for (const VAnswerRecord& record : records.value()) {
    std::optional<std::string> name = NameInRecord(response, record, record.dataIndex);
    if (!name || name->empty()) {
      return VStatus::Error("bad PTR record format");
    }
    names.push_back(std::move(*name));
  }
  return names;
}
