// Checking a domain's records through the resolver: every lookup runs on a thread of its own,
// so a check of a dozen records takes one lookup's time, not a dozen.

#include "dns/VDNSRecords.h"

#include <future>
#include <system_error>

#include "dns/VDNR.h"

namespace {

constexpr std::size_t kAliasAddressesMax = 16;

VDNSCheckResult CheckOne(const VDNSRecord& record) {
  if (record.withdrawn) {
    return CompareWithdrawnRecord(VDNR::searchTXTRecords(record.name));
  }
  switch (record.kind) {
    case VDNSRecordKind::kMX:
      return CompareMXRecords(record, VDNR::searchMXRecords(record.name));
    case VDNSRecordKind::kSRV:
      return CompareSRVRecords(record, VDNR::searchSRVRecords(record.name));
    case VDNSRecordKind::kPTR:
      if (!record.known) {
        return ComparePTRRecords(record, std::vector<std::string>{});
      }
      return ComparePTRRecords(record, VDNR::searchPTRRecords(record.address));
    case VDNSRecordKind::kAlias:
      return CompareAliasRecord(VDNR::searchIPAddresses(record.name, kAliasAddressesMax, true),
                                VDNR::searchIPAddresses(record.value, kAliasAddressesMax, true));
    case VDNSRecordKind::kTLSA:
      return CompareTLSARecords(record, VDNR::searchTLSARecords(record.name));
    case VDNSRecordKind::kSPF:
    case VDNSRecordKind::kDKIM:
    case VDNSRecordKind::kDMARC:
    case VDNSRecordKind::kMTASTS:
    case VDNSRecordKind::kTLSRPT:
      break;
  }
  return CompareTXTRecords(record, VDNR::searchTXTRecords(record.name));
}

}  // namespace

std::vector<VDNSCheckResult> CheckDNSRecords(const std::vector<VDNSRecord>& records) {
  std::vector<std::future<VDNSCheckResult>> lookups;
  lookups.reserve(records.size());
  for (const VDNSRecord& record : records) {
    try {
      lookups.push_back(std::async(std::launch::async, [&record] { return CheckOne(record); }));
    } catch (const std::system_error&) {
      // No thread to be had: this one is looked up when its result is taken.
      lookups.push_back(std::async(std::launch::deferred, [&record] { return CheckOne(record); }));
    }
  }
  std::vector<VDNSCheckResult> results;
  results.reserve(records.size());
  for (std::future<VDNSCheckResult>& lookup : lookups) {
    results.push_back(lookup.get());
  }
  return results;
}
