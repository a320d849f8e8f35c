#pragma once
// VMTASTSFetch: which MTA-STS policy applies to mail for a recipient domain (RFC 8461 5.1).
// The "_mta-sts" TXT record gives the policy's id; a policy is fetched from
// https://mta-sts.DOMAIN/.well-known/mta-sts.txt when none is cached, the cached one has
// expired, or the id differs from the cached one. A fetch that fails or brings a policy that
// does not parse leaves a cached policy in force. Blocking; any thread (a delivery channel's).

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/VStatus.h"
#include "mailauth/VMTASTSCache.h"
#include "mailauth/VTLSReportLog.h"

// A fetch that brought no text: the RFC 8460 type of the failure and a short reason.
struct VMTASTSFetchFailure {
  VTLSResultType type = VTLSResultType::kSTSPolicyFetchError;
  std::string detail;
};

// The outcome for one domain.
struct VMTASTSOutcome {
  std::optional<VMTASTSCachedPolicy> policy;   // the policy in force; none: deliver as without
  std::optional<VMTASTSFetchFailure> failure;  // a fetch failed and left no policy in force
  bool fetched = false;                        // a policy was fetched now
};

class VMTASTSFetch {
 public:
  static constexpr int kFetchTimeOut = 10;  // seconds, the whole HTTPS exchange
  using TXTLookup = std::function<VResult<std::vector<std::string>>(std::string_view name)>;
  using PolicyFetch =
      std::function<VResult<std::string>(std::string_view domain, VMTASTSFetchFailure& failure)>;

  // The resolver's TXT lookup and the HTTPS fetch below.
  VMTASTSFetch();
  // Other lookups (the unit tests).
  VMTASTSFetch(TXTLookup lookup, PolicyFetch fetch)
      : lookup_(std::move(lookup)), fetch_(std::move(fetch)) {}

  // The policy of `domain` at `now` (seconds since 1970), stored in `cache` when fetched.
  VMTASTSOutcome policyFor(std::string_view domain, std::int64_t now, VMTASTSCache& cache) const;

  // GETs the policy over HTTPS: the certificate must chain to "TLSTrustFile" (else the
  // system's store) and name the policy host; no redirect is followed; only a 200 with a
  // text/plain body of at most 64 KB counts. The host is found through the mail side's
  // resolver.
  static VResult<std::string> FetchPolicyText(std::string_view domain,
                                              VMTASTSFetchFailure& failure);

 private:
  TXTLookup lookup_;
  PolicyFetch fetch_;
};
