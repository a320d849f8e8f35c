// TLSA records out of a DNS response, through the whole-message reader.

#include "dns/VDNSTLSA.h"

#include <algorithm>

#include "dns/VDNSMessageReader.h"
#include "dns/VDNSPacket.h"

VResult<VPublishedTLSA> ParseDNSTLSAResponse(std::span<const std::uint8_t> response) {
  VResult<VDNSMessage> message = ReadDNSMessage(response);
  if (!message.ok()) {
    return VStatus::Error("bad DNS TLSA response");
  }
  VPublishedTLSA published;
  for (const VDNSMessageRecord& answer : message.value().answers) {
    if (answer.type != static_cast<std::uint16_t>(VDNSType::kTLSA)) {
      continue;
    }
    if (answer.dataLength < 3 || answer.dataLength - 3 > kTLSADataMax) {
      return VStatus::Error("bad TLSA record format");
    }
    std::optional<VTLSARecord> record =
        ParseTLSARecord(response.subspan(answer.dataOffset, answer.dataLength));
    if (!record) {
      return VStatus::Error("bad TLSA record format");
    }
    if (published.records.size() == kTLSARecordsMax) {
      return VStatus::Error("too many TLSA records in DNS response");
    }
    published.records.push_back(std::move(*record));
    published.ttl =
        published.records.size() == 1 ? answer.ttl : std::min(published.ttl, answer.ttl);
  }
  return published;
}
