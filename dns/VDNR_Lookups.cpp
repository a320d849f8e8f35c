// "VDNR (Lookups)": AAAA, SRV, PTR and SOA lookups, asked and logged like the other types.

#include "dns/VDNR.h"

#include <arpa/inet.h>

#include <string>

#include "dns/VDNR_private.h"
#include "dns/VDNSMessageReader.h"

// The name is checked before anything is sent, so a bad name costs no query. Every outcome after
// the send is logged under the response's message ID, or under 0 when the response yields none.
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
    // Each record is logged at low level with its index. An empty target is shown as "." so the
    // log line keeps its field count.
    DNRLog(kLogLowLevel, id, name, "SRV-response[%d]: %s=%u %u %u %s", i, record.owner,
           record.priority, record.weight, record.port,
           record.target.empty() ? std::string(".") : record.target);
  }
  return records;
}

// Only this lookup checks isRunning, and it does so after the literal and name checks. An address
// literal or a bad name therefore gets its usual result even while the resolver is stopped.
VResult<std::vector<VIPv6Address>> VDNR::searchAddress6(std::string_view name,
                                                        std::size_t maxAddresses) {
  VIPv6Address literal{};
  // The copy gives inet_pton the null-terminated text that a string_view does not promise. A
  // result of 1 means the whole name is a valid IPv6 literal, which is returned without any query.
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
  // maxAddresses goes to the parser, which caps the list. For example, with a cap of 1 and an
  // answer holding 2001:db8::25 and 2001:db8:0:1::26, only the first address is kept.
  VResult<std::vector<VIPv6Address>> addresses = ParseDNSAddress6Response(response, maxAddresses);
  const std::uint16_t id = DNSMessageID(response).value_or(0);
  if (!addresses.ok()) {
    DNRLog(kLogProblems, id, name, "%s", addresses.status().text());
    return addresses.status();
  }
  for (std::size_t i = 0; i < addresses.value().size(); ++i) {
    // The buffer starts empty, so a failed inet_ntop logs an empty address instead of leftover
    // bytes.
    char text[INET6_ADDRSTRLEN] = "";
    inet_ntop(AF_INET6, addresses.value()[i].data(), text, sizeof text);
    DNRLog(kLogLowLevel, id, name, "AAAA-response[%d]: %s", i, text);
  }
  return addresses;
}

namespace {

// Whether an address lookup's error only says the name has no records of that type (or does
// not exist at all), as against a failure that may pass.
bool MeansNoAddressRecords(std::string_view error) {
  // The match is on the exact error text, so it holds only while the lookups produce these very
  // strings.
  return error == "host name is unknown" || error == "no DNS A-data returned" ||
         error == "no A-data in DNS response";
}

}  // namespace

// A literal of either family is returned alone. Otherwise the A lookup runs first and the AAAA
// lookup second, so IPv4 addresses always precede IPv6 ones, each family in answer order.
VResult<std::vector<VIPAddress>> VDNR::searchIPAddresses(std::string_view name,
                                                         std::size_t maxAddresses, bool withIPv6) {
  if (std::optional<VIPAddress> literal = VIPAddress::Parse(name)) {
    return std::vector<VIPAddress>{*literal};
  }
  std::vector<VIPAddress> addresses;
  VResult<std::vector<std::uint32_t>> found4 = searchAddress(name, maxAddresses);
  if (found4.ok()) {
    for (const std::uint32_t address : found4.value()) {
      addresses.push_back(VIPAddress::FromIPv4(address));
    }
  }
  // AAAA is skipped when the caller does not want it, or when the name itself is bad, since it
  // would fail the same way. For example, with withIPv6 false and A failing with "host name is
  // unknown", that error is returned.
  if (!withIPv6 || (!found4.ok() && found4.status().text() == tBadHostName)) {
    if (!found4.ok()) {
      return found4.status();
    }
    return addresses;
  }
  VResult<std::vector<VIPv6Address>> found6 = searchAddress6(name, maxAddresses);
  if (found6.ok()) {
    for (const VIPv6Address& bytes : found6.value()) {
      addresses.push_back(VIPAddress::FromIPv6(bytes));
    }
  }
  // Addresses from either family outweigh any error from the other family.
  if (!addresses.empty()) {
    return addresses;
  }
  // A succeeded and AAAA added nothing, whatever its error was, so this is reported as no address
  // data.
  if (found4.ok()) {
    return VStatus::Error("no DNS A-data returned");
  }
  // AAAA's error wins only when A merely found no records for a name that exists, and AAAA failed
  // for some other reason. For example, an empty A answer plus a SERVFAIL on AAAA returns the
  // SERVFAIL text, so the caller retries instead of giving up.
  if (!found6.ok() && MeansNoAddressRecords(found4.status().text()) &&
      found4.status().text() != "host name is unknown" &&
      !MeansNoAddressRecords(found6.status().text())) {
    return found6.status();
  }
  return found4.status();
}

// Both overloads only build the reverse-lookup name and delegate to the name-based lookup.
VResult<std::vector<std::string>> VDNR::searchPTRRecords(const VIPAddress& address) {
  return searchPTRRecords(address.reverseName());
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

// The result is true only when the reader finds an SOA record belonging to this exact name, that
// is, the name is a zone apex. A message that cannot be read is logged with the reader's own text
// but reported with a fixed SOA format error.
VResult<bool> VDNR::hasSOARecord(std::string_view name) {
  if (!IsQueryableHostName(name)) {
    return VStatus::Error(tBadHostName);
  }
  std::vector<std::uint8_t> response;
  if (VStatus status = prepareAndSendRequest(name, VDNSType::kSOA, response); !status.ok()) {
    return status;
  }
  const std::uint16_t id = DNSMessageID(response).value_or(0);
  VResult<VDNSMessage> read = ReadDNSMessage(response);
  if (!read.ok()) {
    DNRLog(kLogProblems, id, name, "%s", read.status().text());
    return VStatus::Error("bad RR data format in DNS SOA response");
  }
  const bool apex = HasSOARecordOf(read.value(), name);
  DNRLog(kLogLowLevel, id, name, "SOA-response: %s", apex ? "zone apex" : "no SOA record");
  return apex;
}
