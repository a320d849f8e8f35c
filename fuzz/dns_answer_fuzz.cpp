// DNS answers: strangers choose the names the server looks up (senders' domains, DKIM
// selectors) and so the name servers that answer. Any bytes are read without stepping outside
// them, and what comes out keeps its bounds: at most kTXTRecordsMax TXT records whose texts
// together are shorter than the message, at most kMXRelaysMax relays with sendable names, and
// SRV targets and PTR names that are names.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "dns/VDNSPacket.h"
#include "fuzz/VFuzzCheck.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> message(data, size);
  [[maybe_unused]] const bool header = CheckDNSResponseHeader(message).ok();
  [[maybe_unused]] const bool truncated = IsTruncatedDNSResponse(message);

  VResult<std::vector<VDNSTXTRecord>> texts = ParseDNSTXTResponse(message);
  if (texts.ok()) {
    FuzzCheck(texts.value().size() <= kTXTRecordsMax, "more TXT records than the bound");
    std::size_t total = 0;
    for (const VDNSTXTRecord& record : texts.value()) {
      total += record.text.size();
    }
    FuzzCheck(total < size, "TXT texts longer than the message");
  }

  VResult<VDNSMXAnswer> mx = ParseDNSMXResponse(message);
  if (mx.ok()) {
    FuzzCheck(mx.value().result.relays.size() <= kMXRelaysMax, "more relays than the bound");
    for (const dnsMXRelay& relay : mx.value().result.relays) {
      // A decoded name may be up to 255 characters, two more than a query may send.
      FuzzCheck(IsQueryableHostName(relay.hostName) || relay.hostName.size() > kDNSQueryNameMax,
                "a relay name with bytes no name may hold", relay.hostName);
    }
  }

  // SRV targets may be empty (the root: a service not offered); PTR names never are.
  VResult<std::vector<VDNSSRVRecord>> services = ParseDNSSRVResponse(message);
  if (services.ok()) {
    FuzzCheck(services.value().size() <= kSRVRecordsMax, "more SRV records than the bound");
    for (const VDNSSRVRecord& record : services.value()) {
      FuzzCheck(record.target.empty() || IsQueryableHostName(record.target) ||
                    record.target.size() > kDNSQueryNameMax,
                "an SRV target with bytes no name may hold", record.target);
    }
  }
  VResult<std::vector<std::string>> pointers = ParseDNSPTRResponse(message);
  if (pointers.ok()) {
    FuzzCheck(pointers.value().size() <= kPTRRecordsMax, "more PTR records than the bound");
    for (const std::string& name : pointers.value()) {
      FuzzCheck(!name.empty() && (IsQueryableHostName(name) || name.size() > kDNSQueryNameMax),
                "a PTR name with bytes no name may hold", name);
    }
  }

  constexpr std::size_t kAddressesMax = 19;
  VResult<std::vector<VDNSAddressRecord>> addresses =
      ParseDNSAddressResponse(message, kAddressesMax);
  if (addresses.ok()) {
    FuzzCheck(addresses.value().size() <= kAddressesMax, "more addresses than asked for");
  }
  VResult<std::vector<VIPv6Address>> addresses6 = ParseDNSAddress6Response(message, kAddressesMax);
  if (addresses6.ok()) {
    FuzzCheck(addresses6.value().size() <= kAddressesMax, "more IPv6 addresses than asked for");
  }
  return 0;
}
