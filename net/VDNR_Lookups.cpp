// "VDNR (Lookups)": SRV and PTR lookups, asked and logged like the other types.

#include "net/VDNR.h"

#include "net/VDNR_private.h"

VResult<std::vector<VDNSSRVRecord>> VDNR::searchSRVRecords(std::string_view name) {
  if (!IsQueryableHostName(name)) {
    return VStatus::Error(tBadHostName);
  }
  std::vector<std::uint8_t> response;
  if (VStatus status = prepareAndSendRequest(name, VDNSType::kSRV, response); !status.ok()) {
    return status;
  }
  VResult<std::vector<VDNSSRVRecord>> records = ParseDNSSRVResponse(response);
  const std::uint16_t id = DNSMessageID(response).value_or(0);
  if (!records.ok()) {
    DNRLog(kLogProblems, id, name, "%s", records.status().text());
    return records.status();
  }
  for (std::size_t i = 0; i < records.value().size(); ++i) {
    const VDNSSRVRecord& record = records.value()[i];
    DNRLog(kLogLowLevel, id, name, "SRV-response[%d]: %s=%u %u %u %s", i, record.owner,
           record.priority, record.weight, record.port,
           record.target.empty() ? std::string(".") : record.target);
  }
  return records;
}

VResult<std::vector<std::string>> VDNR::searchPTRRecords(std::uint32_t address) {
  const std::string name = ReverseAddressName(address);
  std::vector<std::uint8_t> response;
  if (VStatus status = prepareAndSendRequest(name, VDNSType::kPTR, response); !status.ok()) {
    return status;
  }
  VResult<std::vector<std::string>> names = ParseDNSPTRResponse(response);
  const std::uint16_t id = DNSMessageID(response).value_or(0);
  if (!names.ok()) {
    DNRLog(kLogProblems, id, name, "%s", names.status().text());
    return names.status();
  }
  for (std::size_t i = 0; i < names.value().size(); ++i) {
    DNRLog(kLogLowLevel, id, name, "PTR-response[%d]: %s", i, names.value()[i]);
  }
  return names;
}
