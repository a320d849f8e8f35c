// "VDNR (TLSA)": the TLSA records of a name, asked and logged like the other types.

#include "dns/VDNR.h"

#include "dns/VDNR_private.h"
#include "dns/VDNSMessageReader.h"
#include "dns/VDNSTLSA.h"

VResult<VPublishedTLSA> VDNR::searchTLSARecords(std::string_view name) {
  if (!IsQueryableHostName(name)) {
    return VStatus::Error(tBadHostName);
  }
  std::vector<std::uint8_t> response;
  if (VStatus status = prepareAndSendRequest(name, VDNSType::kTLSA, response); !status.ok()) {
    // Most hosts publish none: a name that does not exist is an answer, not a failure.
    if (status.text() == "host name is unknown") {
      return VPublishedTLSA{};
    }
    return status;
  }
  VResult<VPublishedTLSA> published = ParseDNSTLSAResponse(response);
  const std::uint16_t id = DNSMessageID(response).value_or(0);
  if (!published.ok()) {
    DNRLog(kLogProblems, id, name, "%s", published.status().text());
    return published;
  }
  for (std::size_t i = 0; i < published.value().records.size(); ++i) {
    DNRLog(kLogLowLevel, id, name, "TLSA-response[%d]: %s (TTL %u)", i,
           TLSARecordText(published.value().records[i]), published.value().ttl);
  }
  return published;
}
