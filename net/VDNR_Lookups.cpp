// "VDNR (Lookups)": AAAA, SRV and PTR lookups, asked and logged like the other types.

#include "net/VDNR.h"

#include <arpa/inet.h>

#include <string>

#include "net/VDNR_private.h"

// Checks the name, then blocks in prepareAndSendRequest until an answer arrives or every attempt
// has timed out. The parsed records are logged and returned. A name that exists but has no SRV
// record gives an empty list, not an error.
VResult<std::vector<VDNSSRVRecord>> VDNR::searchSRVRecords(std::string_view name) {
  if (!IsQueryableHostName(name)) {
    return VStatus::Error(tBadHostName);
  }
  std::vector<std::uint8_t> response;
  if (VStatus status = prepareAndSendRequest(name, VDNSType::kSRV, response); !status.ok()) {
    return status;
  }
  VResult<std::vector<VDNSSRVRecord>> records = ParseDNSSRVResponse(response);
  // The message ID only labels the log lines; 0 is used when none can be read from the response.
  const std::uint16_t id = DNSMessageID(response).value_or(0);
  if (!records.ok()) {
    DNRLog(kLogProblems, id, name, "%s", records.status().text());
    return records.status();
  }
  for (std::size_t i = 0; i < records.value().size(); ++i) {
    const VDNSSRVRecord& record = records.value()[i];
    // An empty target is logged as ".", the root, which is how the fake server's "no service"
    // record reads back.
    DNRLog(kLogLowLevel, id, name, "SRV-response[%d]: %s=%u %u %u %s", i, record.owner,
           record.priority, record.weight, record.port,
           record.target.empty() ? std::string(".") : record.target);
  }
  return records;
}

// Same order of checks as the IPv4 lookup. A literal address returns at once, even while the
// resolver is stopped. Then the name check runs, then the running check, and only then a query.
VResult<std::vector<VIPv6Address>> VDNR::searchAddress6(std::string_view name,
                                                        std::size_t maxAddresses) {
  VIPv6Address literal{};
  // inet_pton needs a NUL-terminated text, so the view is copied into a std::string first.
  if (const std::string text(name); inet_pton(AF_INET6, text.c_str(), literal.data()) == 1) {
    return std::vector<VIPv6Address>{literal};
  }
  if (!IsQueryableHostName(name)) {
    return VStatus::Error(tBadHostName);
  }
  if (!isRunning()) {
    return VStatus::Error("DNR System Error");
  }
  std::vector<std::uint8_t> response;
  if (VStatus status = prepareAndSendRequest(name, VDNSType::kAAAA, response); !status.ok()) {
    return status;
  }
  VResult<std::vector<VIPv6Address>> addresses = ParseDNSAddress6Response(response, maxAddresses);
  const std::uint16_t id = DNSMessageID(response).value_or(0);
  if (!addresses.ok()) {
    DNRLog(kLogProblems, id, name, "%s", addresses.status().text());
    return addresses.status();
  }
  // Each address is logged in the compressed text form inet_ntop gives, e.g. "2001:db8::25".
  for (std::size_t i = 0; i < addresses.value().size(); ++i) {
    char text[INET6_ADDRSTRLEN] = "";
    inet_ntop(AF_INET6, addresses.value()[i].data(), text, sizeof text);
    DNRLog(kLogLowLevel, id, name, "AAAA-response[%d]: %s", i, text);
  }
  return addresses;
}

VResult<std::vector<std::string>> VDNR::searchPTRRecords(std::uint32_t address) {
  return searchPTRRecords(ReverseAddressName(address));
}

VResult<std::vector<std::string>> VDNR::searchPTRRecords(std::string_view name) {
  if (!IsQueryableHostName(name)) {
    return VStatus::Error(tBadHostName);
  }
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
