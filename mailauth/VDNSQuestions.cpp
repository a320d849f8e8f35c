// "VDNSQuestions": the resolver's answers turned into the engines' shape. The A and MX lookups
// report a name without records of their type as an error of their own (their callers relay
// mail and want a reason); here that is an empty list, so SPF counts it as a void lookup.

#include "mailauth/VDNSQuestions.h"

#include <arpa/inet.h>

#include <algorithm>
#include <iterator>
#include <optional>

#include "core/VUtilities_Address.h"
#include "dns/VDNR.h"

namespace {

// The texts with which VDNR's A and MX lookups say "the name exists but has no such record".
constexpr std::string_view kNoRecordTexts[] = {
    "no DNS A-data returned", "no A-data in DNS response", "no DNS MX-data returned",
    "no MX data in DNS response"};

bool MeansNoRecords(const VStatus& status) {
  return std::find(std::begin(kNoRecordTexts), std::end(kNoRecordTexts),
                   std::string_view(status.text())) != std::end(kNoRecordTexts);
}

}  // namespace

VResult<std::vector<std::string>> VDNSQuestions::Ask(VSPFCheck::QueryType type,
                                                     const std::string& name) {
  switch (type) {
    case VSPFCheck::QueryType::kTXT:
      return TXT(name);
    case VSPFCheck::QueryType::kA:
      return Addresses(name);
    case VSPFCheck::QueryType::kAAAA:
      return Addresses6(name);
    case VSPFCheck::QueryType::kMX:
      return Exchangers(name);
    case VSPFCheck::QueryType::kPTR:
      return VDNR::searchPTRRecords(std::string_view(name));
  }
  return VStatus::Error("unknown DNS question");
}

VResult<std::vector<std::string>> VDNSQuestions::TXT(std::string_view name) {
  return VDNR::searchTXTRecords(name);
}

VSPFCheck::Lookup VDNSQuestions::ForSPF() {
  return [](VSPFCheck::QueryType type, const std::string& name) { return Ask(type, name); };
}

VResult<std::vector<std::string>> VDNSQuestions::Addresses(const std::string& name) {
  VResult<std::vector<std::uint32_t>> found = VDNR::searchAddress(name, kAddressesMax);
  if (!found.ok()) {
    if (MeansNoRecords(found.status())) {
      return std::vector<std::string>{};
    }
    return found.status();
  }
  std::vector<std::string> texts;
  for (const std::uint32_t address : found.value()) {
    texts.push_back(IPAddressToDottedString(address));
  }
  return texts;
}

VResult<std::vector<std::string>> VDNSQuestions::Addresses6(const std::string& name) {
  VResult<std::vector<VIPv6Address>> found = VDNR::searchAddress6(name, kAddressesMax);
  if (!found.ok()) {
    return found.status();
  }
  std::vector<std::string> texts;
  for (const VIPv6Address& address : found.value()) {
    char text[INET6_ADDRSTRLEN] = "";
    inet_ntop(AF_INET6, address.data(), text, sizeof text);
    texts.emplace_back(text);
  }
  return texts;
}

VResult<std::vector<std::string>> VDNSQuestions::Exchangers(const std::string& name) {
  VResult<dnsMXSearchResult> found = VDNR::searchMXRecords(name);
  if (!found.ok()) {
    if (MeansNoRecords(found.status())) {
      return std::vector<std::string>{};
    }
    if (found.status().text() == tNullMXRecord) {
      return std::vector<std::string>{""};  // one exchange, of no name
    }
    return found.status();
  }
  std::vector<std::string> hosts;
  while (std::optional<std::string> host = FindHighestMXRecord(found.value())) {
    hosts.push_back(std::move(*host));
  }
  return hosts;
}
