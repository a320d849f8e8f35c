// The MTA-STS policy fetched as a sending server fetches it.

#include "dns/VDNSRecords.h"

#include "net/VHTTPClient.h"
#include "net/VTLSTrust.h"

namespace {

// A policy is a few lines; senders give up on much more (RFC 8461 3.3 suggests 64 KB).
constexpr std::size_t kPolicyMax = 64 * 1024;
constexpr int kFetchSeconds = 20;

}  // namespace

VDNSRecord MTASTSPolicyRow(std::string_view domain) {
  VDNSRecord row;
  row.kind = VDNSRecordKind::kMTASTS;
  row.name = "mta-sts." + std::string(domain);
  row.type = "HTTPS";
  return row;
}

VDNSCheckResult CheckMTASTSPolicy(std::string_view domain, std::string_view expected) {
  VHTTPClient client(VHTTPClientOptions{TLSTrustFilePath(), kFetchSeconds, kPolicyMax});
  const std::string url = "https://mta-sts." + std::string(domain) + "/.well-known/mta-sts.txt";
  return CompareMTASTSPolicy(expected, client.request("GET", url, {}, {}, "text/plain"));
}
