#include "dns/VDNSSECAnswer.h"

#include "dns/VDNSMessageReader.h"
#include "dns/VDNSPacket.h"

namespace {

constexpr std::uint16_t kFlagAD = 0x0020;
constexpr std::uint16_t kFlagRD = 0x0100;
constexpr std::uint16_t kOPTFlagDO = 0x8000;
constexpr unsigned kRcodeServFail = 2;
constexpr unsigned kRcodeNXDomain = 3;
// Links of a CNAME chain followed before the answer counts as a loop.
constexpr int kCNAMELinksMax = 8;

void Put16(std::vector<std::uint8_t>& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value & 0xFF));
}

void Put16At(std::vector<std::uint8_t>& out, std::size_t at, std::uint16_t value) {
  out[at] = static_cast<std::uint8_t>(value >> 8);
  out[at + 1] = static_cast<std::uint8_t>(value & 0xFF);
}

VDNSSECAnswer Bogus(std::string detail) {
  VDNSSECAnswer answer;
  answer.state = VDNSSECState::kBogus;
  answer.detail = std::move(detail);
  return answer;
}

// Where the CNAME chain from `name` ends in the answer section; empty on a loop.
std::string FollowCNAMEs(std::span<const std::uint8_t> response, const VDNSMessage& message,
                         std::string name) {
  for (int link = 0; link <= kCNAMELinksMax; ++link) {
    const VDNSMessageRecord* alias = nullptr;
    for (const VDNSMessageRecord& record : message.answers) {
      if (record.type == static_cast<std::uint16_t>(VDNSType::kCNAME) &&
          SameDNSName(record.owner, name)) {
        alias = &record;
        break;
      }
    }
    if (alias == nullptr) {
      return name;
    }
    std::size_t index = alias->dataOffset;
    VResult<std::string> target = DecodeDNSName(response, index, VDNSNameKind::kQueryName);
    if (!target.ok()) {
      return {};
    }
    name = target.value();
  }
  return {};
}

}  // namespace

std::string_view DNSSECStateName(VDNSSECState state) {
  switch (state) {
    case VDNSSECState::kInsecure:
      return "insecure";
    case VDNSSECState::kSecure:
      return "secure";
    case VDNSSECState::kSecureDenial:
      return "secure denial";
    case VDNSSECState::kBogus:
      break;
  }
  return "bogus";
}

VResult<std::vector<std::uint8_t>> EncodeDNSSECQuery(std::uint16_t id, std::string_view name,
                                                     std::uint16_t type) {
  VResult<std::vector<std::uint8_t>> encoded =
      EncodeDNSQuery(id, name, static_cast<VDNSType>(type));
  if (!encoded.ok()) {
    return encoded;
  }
  std::vector<std::uint8_t> query = std::move(encoded.value());
  Put16At(query, 2, kFlagRD | kFlagAD);
  Put16At(query, 10, 1);  // ARCOUNT: the OPT record
  query.push_back(0);     // its owner: the root
  Put16(query, kDNSTypeOPT);
  Put16(query, kDNSSECUDPPayload);  // the class field holds the payload size
  Put16(query, 0);                  // extended rcode and version
  Put16(query, kOPTFlagDO);
  Put16(query, 0);  // no options
  return query;
}

VDNSSECAnswer JudgeDNSSECAnswer(std::span<const std::uint8_t> response, std::string_view name,
                                std::uint16_t type) {
  VResult<VDNSMessage> read = ReadDNSMessage(response);
  if (!read.ok()) {
    return Bogus("unreadable answer: " + read.status().text());
  }
  const VDNSMessage& message = read.value();
  if (!message.isResponse() || message.isTruncated()) {
    return Bogus("not a whole answer");
  }
  const bool authenticated = (message.flags & kFlagAD) != 0;
  VDNSSECAnswer answer;
  answer.finalName = std::string(name);
  if (message.rcode() == kRcodeNXDomain) {
    answer.state = authenticated ? VDNSSECState::kSecureDenial : VDNSSECState::kInsecure;
    return answer;
  }
  if (message.rcode() == kRcodeServFail) {
    return Bogus("the validating resolver answered SERVFAIL");
  }
  if (message.rcode() != 0) {
    return Bogus(DNSResponseCodeText(message.rcode()));
  }
  answer.finalName = FollowCNAMEs(response, message, std::string(name));
  if (answer.finalName.empty()) {
    return Bogus("CNAME loop");
  }
  for (const VDNSMessageRecord& record : message.answers) {
    if (record.type == type && SameDNSName(record.owner, answer.finalName)) {
      const auto begin = response.begin() + static_cast<std::ptrdiff_t>(record.dataOffset);
      answer.records.emplace_back(begin, begin + static_cast<std::ptrdiff_t>(record.dataLength));
    }
  }
  if (!authenticated) {
    answer.state = VDNSSECState::kInsecure;
  } else {
    answer.state = answer.records.empty() ? VDNSSECState::kSecureDenial : VDNSSECState::kSecure;
  }
  return answer;
}
