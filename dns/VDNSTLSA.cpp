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
    if (published.records.size() == kTLSARecordsMax) {
      return VStatus::Error("too many TLSA records in DNS response");
    }
    const std::uint8_t* data = response.data() + answer.dataOffset;
    VTLSARecord record;
    record.usage = data[0];
    record.selector = data[1];
    record.matching = data[2];
    record.data.assign(data + 3, data + answer.dataLength);
    published.records.push_back(std::move(record));
    published.ttl =
        published.records.size() == 1 ? answer.ttl : std::min(published.ttl, answer.ttl);
  }
  return published;
}
