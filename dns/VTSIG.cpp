/*
 * Signs DNS messages with TSIG and checks the TSIG record on an answer. Signing appends the
 * covered TSIG variables to a copy of the message, takes an HMAC with the key's digest, then
 * appends a TSIG record carrying that MAC and raises ARCOUNT. Checking parses the answer and takes
 * its last additional record as the TSIG record. It then rebuilds the bytes the server signed: the
 * request's MAC with a length prefix, the answer before the record with its original ID and one
 * fewer ARCOUNT, then the variables. It compares MACs before it looks at the error code and the
 * time.
 */
#include "dns/VTSIG.h"

#include <array>

#include "crypto/VDigest.h"
#include "dns/VDNSMessageReader.h"
#include "dns/VDNSPacket.h"
#include "dns/VDNSUpdateMessage.h"

namespace {

// Ties each algorithm value to its wire name and to the HMAC digest used for it; the table holds
// one entry for each of the three enum values.
struct VAlgorithmEntry {
  VTSIGAlgorithm algorithm;
  std::string_view name;
  VHMACDigest digest;
};

constexpr std::array<VAlgorithmEntry, 3> kAlgorithms = {{
    {VTSIGAlgorithm::kHMACSHA1, "hmac-sha1", VHMACDigest::kSHA1},
    {VTSIGAlgorithm::kHMACSHA256, "hmac-sha256", VHMACDigest::kSHA256},
    {VTSIGAlgorithm::kHMACSHA512, "hmac-sha512", VHMACDigest::kSHA512},
}};

// Linear search of the table; a value that matches no entry falls back to the hmac-sha256 entry,
// so a name and a digest are always returned.
const VAlgorithmEntry& EntryOf(VTSIGAlgorithm algorithm) {
  for (const VAlgorithmEntry& entry : kAlgorithms) {
    if (entry.algorithm == algorithm) {
      return entry;
    }
  }
  return kAlgorithms[1];
}

// ARCOUNT, the additional-record count, is the big-endian 16-bit field at bytes 10 and 11 of the
// DNS header.
constexpr std::size_t kARCountOffset = 10;
constexpr std::size_t kTimeSize = 6;  // seconds since 1970 in 48 bits

void Append16(std::string& out, std::uint16_t value) {
  out.push_back(static_cast<char>(value >> 8));
  out.push_back(static_cast<char>(value & 0xFF));
}

// Writes the low 48 bits big-endian as six bytes and drops any higher bits; for example, 1 becomes
// five zero bytes and then 0x01.
void Append48(std::string& out, std::uint64_t value) {
  for (int shift = 40; shift >= 0; shift -= 8) {
    out.push_back(static_cast<char>((value >> shift) & 0xFF));
  }
}

// Big-endian reads; the caller must already have checked that the bytes at `at`, at+1 (or up to
// at+5 for Read48) lie inside the span.
std::uint16_t Read16(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint16_t>((bytes[at] << 8) | bytes[at + 1]);
}

std::uint64_t Read48(std::span<const std::uint8_t> bytes, std::size_t at) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < kTimeSize; ++i) {
    value = (value << 8) | bytes[at + i];
  }
  return value;
}

// A name in canonical wire form (RFC 8945 4.3.3: lower case, no compression). `name` has
// passed IsQueryableHostName or is empty (the root).
std::string CanonicalName(std::string_view name) {
  // Each label becomes a length byte followed by its characters with A-Z lowered, and a zero byte
  // closes the name; "Key.Example" gives 3, "key", 7, "example", 0, and an empty name gives only
  // the root's zero byte.
  std::string wire;
  while (!name.empty()) {
    const std::size_t dot = name.find('.');
    const std::string_view label = name.substr(0, dot);
    wire.push_back(static_cast<char>(label.size()));
    for (const char c : label) {
      wire.push_back((c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c);
    }
    name = dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
  }
  wire.push_back('\0');
  return wire;
}

// The TSIG record's fields that the MAC covers besides the message (RFC 8945 4.3.3).
struct VTSIGVariables {
  std::string keyName;
  std::uint16_t recordClass = kDNSClassANY;
  std::uint32_t ttl = 0;
  std::string algorithmName;
  std::uint64_t timeSigned = 0;
  std::uint16_t fudge = kTSIGFudge;
  std::uint16_t error = 0;
  std::string otherData;
};

// Sign and verify both build the MAC input here, so their bytes agree: name, class, the 32-bit TTL
// as two 16-bit halves, algorithm name, 48-bit time, fudge, error, other length and other data.
std::string VariablesBytes(const VTSIGVariables& variables) {
  std::string bytes = CanonicalName(variables.keyName);
  Append16(bytes, variables.recordClass);
  Append16(bytes, static_cast<std::uint16_t>(variables.ttl >> 16));
  Append16(bytes, static_cast<std::uint16_t>(variables.ttl & 0xFFFF));
  bytes += CanonicalName(variables.algorithmName);
  Append48(bytes, variables.timeSigned);
  Append16(bytes, variables.fudge);
  Append16(bytes, variables.error);
  Append16(bytes, static_cast<std::uint16_t>(variables.otherData.size()));
  bytes += variables.otherData;
  return bytes;
}

// The fields of a TSIG record's data.
struct VTSIGData {
  std::string algorithmName;
  std::uint64_t timeSigned = 0;
  std::uint16_t fudge = 0;
  std::string mac;
  std::uint16_t originalID = 0;
  std::uint16_t error = 0;
  std::string otherData;
};

// Parses the TSIG record data that runs from record.dataOffset for dataLength bytes, checking each
// length before it reads; it returns none on any overrun or leftover byte.
std::optional<VTSIGData> ReadTSIGData(std::span<const std::uint8_t> message,
                                      const VDNSMessageRecord& record) {
  const std::size_t end = record.dataOffset + record.dataLength;
  std::size_t at = record.dataOffset;
  // DecodeDNSName advances `at` past the name, and the `at > end` test below catches a name that
  // ran past the record.
  VResult<std::string> algorithm = DecodeDNSName(message, at, VDNSNameKind::kQueryName);
  // Time, fudge and MAC size must follow inside the record.
  if (!algorithm.ok() || at > end || end - at < kTimeSize + 4) {
    return std::nullopt;
  }
  VTSIGData data;
  data.algorithmName = std::move(algorithm.value());
  data.timeSigned = Read48(message, at);
  data.fudge = Read16(message, at + kTimeSize);
  // macSize comes from the wire, so the next check needs the MAC plus six more bytes (original ID,
  // error, other length); with 32 bytes left after the size field, a 32-byte MAC is refused.
  const std::size_t macSize = Read16(message, at + kTimeSize + 2);
  at += kTimeSize + 4;
  // The MAC, then original ID, error and other length.
  if (end - at < macSize + 6) {
    return std::nullopt;
  }
  data.mac.assign(reinterpret_cast<const char*>(message.data() + at), macSize);
  at += macSize;
  data.originalID = Read16(message, at);
  data.error = Read16(message, at + 2);
  const std::size_t otherLength = Read16(message, at + 4);
  at += 6;
  // The record must be used up exactly, so trailing bytes and short other data both fail.
  if (end - at != otherLength) {
    return std::nullopt;
  }
  data.otherData.assign(reinterpret_cast<const char*>(message.data() + at), otherLength);
  return data;
}

// An error of 0 marks a refusal that the answer's record did not itself report.
VTSIGVerdict Refused(std::string text, std::uint16_t error = 0) {
  return {VStatus::Error(std::move(text)), error};
}

}  // namespace

std::string_view TSIGAlgorithmName(VTSIGAlgorithm algorithm) {
  return EntryOf(algorithm).name;
}

// One trailing dot is dropped before SameDNSName compares the name with each table entry;
// "HMAC-SHA512." finds hmac-sha512, while an empty name or hmac-md5 finds none.
std::optional<VTSIGAlgorithm> TSIGAlgorithmNamed(std::string_view name) {
  if (name.ends_with('.')) {
    name.remove_suffix(1);
  }
  for (const VAlgorithmEntry& entry : kAlgorithms) {
    if (SameDNSName(entry.name, name)) {
      return entry.algorithm;
    }
  }
  return std::nullopt;
}

VResult<std::string> SignDNSMessage(std::vector<std::uint8_t>& message, const VTSIGKey& key,
                                    std::uint64_t timeSigned, std::uint16_t fudge) {
  // Checking the key name first keeps CanonicalName's precondition; the header check keeps the
  // reads and writes of the ID and of ARCOUNT inside the message.
  if (!IsQueryableHostName(key.name)) {
    return VStatus::Error(tBadHostName);
  }
  if (message.size() < kDNSHeaderSize) {
    return VStatus::Error("DNS message shorter than its header");
  }
  const VAlgorithmEntry& algorithm = EntryOf(key.algorithm);
  VTSIGVariables variables;
  variables.keyName = key.name;
  variables.algorithmName = std::string(algorithm.name);
  variables.timeSigned = timeSigned;
  variables.fudge = fudge;
  // The MAC covers the message as given, before the TSIG record is appended and before ARCOUNT is
  // raised.
  const std::string signedBytes =
      std::string(message.begin(), message.end()) + VariablesBytes(variables);
  const std::string mac = HMACOf(algorithm.digest, key.secret, signedBytes);

  // The record data holds the algorithm name, time, fudge, MAC size and MAC, then the message's
  // current ID as the original ID, error 0 and no other data.
  std::string data = CanonicalName(variables.algorithmName);
  Append48(data, timeSigned);
  Append16(data, fudge);
  Append16(data, static_cast<std::uint16_t>(mac.size()));
  data += mac;
  Append16(data, Read16(message, 0));  // original ID
  Append16(data, 0);                   // error
  Append16(data, 0);                   // other length
  // The record is owned by the key name, with type TSIG, class ANY and a TTL of 0 written as two
  // zero halves, followed by the data length and the data.
  std::string record = CanonicalName(key.name);
  Append16(record, kDNSTypeTSIG);
  Append16(record, kDNSClassANY);
  Append16(record, 0);  // TTL
  Append16(record, 0);
  Append16(record, static_cast<std::uint16_t>(data.size()));
  record += data;
  message.insert(message.end(), record.begin(), record.end());
  // ARCOUNT is read after the append, which leaves the header bytes unchanged, and is written back
  // big-endian plus one.
  const std::uint16_t count = static_cast<std::uint16_t>(Read16(message, kARCountOffset) + 1);
  message[kARCountOffset] = static_cast<std::uint8_t>(count >> 8);
  message[kARCountOffset + 1] = static_cast<std::uint8_t>(count & 0xFF);
  // The caller keeps this MAC to pass as requestMAC when it checks the answer.
  return mac;
}

VTSIGVerdict VerifyDNSResponse(std::span<const std::uint8_t> response, const VTSIGKey& key,
                               std::string_view requestMAC, std::uint64_t now) {
  VResult<VDNSMessage> read = ReadDNSMessage(response);
  if (!read.ok()) {
    return Refused("the answer cannot be read: " + read.status().text());
  }
  const std::vector<VDNSMessageRecord>& additional = read.value().additional;
  // Only the last additional record is taken as the TSIG record; a TSIG record anywhere else does
  // not count.
  if (additional.empty() || additional.back().type != kDNSTypeTSIG) {
    return Refused("the answer is not signed");
  }
  const VDNSMessageRecord& record = additional.back();
  std::optional<VTSIGData> data = ReadTSIGData(response, record);
  if (!data) {
    return Refused("the answer's TSIG record cannot be read");
  }
  const VAlgorithmEntry& algorithm = EntryOf(key.algorithm);
  // An algorithm name the table does not know yields none, which never equals the key's algorithm,
  // so it is refused here.
  if (!SameDNSName(record.owner, key.name) ||
      TSIGAlgorithmNamed(data->algorithmName) != key.algorithm) {
    return Refused("the answer is signed with another key");
  }
  // The server could not check the request: its record carries no MAC (RFC 8945 5.3.2).
  if (data->error == static_cast<std::uint16_t>(VDNSUpdateCode::kBadSig) ||
      data->error == static_cast<std::uint16_t>(VDNSUpdateCode::kBadKey)) {
    // This is checked before the MAC size because such records carry an empty MAC.
    return Refused(DNSUpdateCodeText(data->error), data->error);
  }
  // A MAC of another length cannot be right, so it is refused before any hashing.
  if (data->mac.size() != HMACSize(algorithm.digest)) {
    return Refused("the answer's signature is wrong");
  }
  // The signed bytes of an answer begin with the two-byte length of the request's MAC and that
  // MAC.
  std::string signedBytes;
  Append16(signedBytes, static_cast<std::uint16_t>(requestMAC.size()));
  signedBytes += requestMAC;
  // record.start is where the TSIG record begins, so the body stops just before it.
  std::string body(reinterpret_cast<const char*>(response.data()), record.start);
  // The MAC was made before the record was added and the identifier changed on the way.
  body[0] = static_cast<char>(data->originalID >> 8);
  body[1] = static_cast<char>(data->originalID & 0xFF);
  // The count as it was before the TSIG record was added: the number of additional records minus
  // that one.
  const std::uint16_t count = static_cast<std::uint16_t>(additional.size() - 1);
  body[kARCountOffset] = static_cast<char>(count >> 8);
  body[kARCountOffset + 1] = static_cast<char>(count & 0xFF);
  signedBytes += body;
  VTSIGVariables variables;
  variables.keyName = record.owner;
  variables.recordClass = record.recordClass;
  variables.ttl = record.ttl;
  variables.algorithmName = data->algorithmName;
  variables.timeSigned = data->timeSigned;
  variables.fudge = data->fudge;
  variables.error = data->error;
  variables.otherData = data->otherData;
  signedBytes += VariablesBytes(variables);
  if (!ConstantTimeEquals(HMACOf(algorithm.digest, key.secret, signedBytes), data->mac)) {
    return Refused("the answer's signature is wrong");
  }
  // A nonzero error carried under a good MAC, BADTIME for one, is reported with its code only
  // after the MAC has checked out.
  if (data->error != 0) {
    return Refused(DNSUpdateCodeText(data->error), data->error);
  }
  // Takes the absolute difference without unsigned underflow; with a fudge of 300, now =
  // timeSigned + 300 passes and timeSigned + 301 fails.
  const std::uint64_t difference =
      now > data->timeSigned ? now - data->timeSigned : data->timeSigned - now;
  if (difference > data->fudge) {
    return Refused("the answer was signed at a time outside the fudge", 0);
  }
  return {};
}
