#include "mailauth/VDMARC.h"

#include <random>

#include "mailauth/VPublicSuffix.h"

namespace {

// The policy to apply to a message "pct" left out of the sample (RFC 7489 6.6.4): "reject"
// becomes "quarantine", "quarantine" becomes local classification as usual.
VDMARCPolicy Milder(VDMARCPolicy policy) {
  return policy == VDMARCPolicy::kReject ? VDMARCPolicy::kQuarantine : VDMARCPolicy::kNone;
}

// "sp" is for subdomains of the organizational domain whose own name holds no record: the
// record was found at the organizational domain, not at the "From:" domain itself.
VDMARCPolicy RequestedPolicy(const VDMARCResult& result) {
  const bool fromSubdomain = result.recordDomain != result.fromDomain;
  if (fromSubdomain && result.record.hasSubdomainPolicy) {
    return result.record.subdomainPolicy;
  }
  return result.record.policy;
}

bool DKIMAligned(const VDMARCIdentifiers& identifiers, const VDMARCResult& result) {
  for (const std::string& domain : identifiers.dkimDomains) {
    if (VDMARC::aligned(VPublicSuffix::normalize(domain), result.fromDomain,
                        result.record.dkimAlignment)) {
      return true;
    }
  }
  return false;
}

}  // namespace

const char* DMARCStatusName(VDMARCStatus status) {
  switch (status) {
    case VDMARCStatus::kNone:
      return "none";
    case VDMARCStatus::kPass:
      return "pass";
    case VDMARCStatus::kFail:
      return "fail";
    case VDMARCStatus::kTempError:
      return "temperror";
    case VDMARCStatus::kPermError:
      return "permerror";
  }
  return "none";
}

bool VDMARC::aligned(std::string_view domain, std::string_view fromDomain, VDMARCAlignment mode) {
  if (domain.empty() || fromDomain.empty()) {
    return false;
  }
  if (domain == fromDomain) {
    return true;
  }
  return mode == VDMARCAlignment::kRelaxed && VPublicSuffix::organizationalDomain(domain) ==
                                                  VPublicSuffix::organizationalDomain(fromDomain);
}

int VDMARC::RandomPercent() {
  thread_local std::mt19937 generator{std::random_device{}()};
  return std::uniform_int_distribution<int>(0, 99)(generator);
}

VDMARCResult VDMARC::check(const VDMARCIdentifiers& identifiers, const TXTLookup& lookup,
                           const PercentSource& percent) {
  VDMARCResult result;
  result.fromDomain = VPublicSuffix::normalize(identifiers.fromDomain);
  if (result.fromDomain.empty()) {
    result.reason = "the From: address has no domain name";
    return result;
  }
  result.organizationalDomain = VPublicSuffix::organizationalDomain(result.fromDomain);
  if (!discoverPolicy(result, lookup)) {
    return result;
  }
  result.spfAligned =
      identifiers.spfPassed && aligned(VPublicSuffix::normalize(identifiers.spfDomain),
                                       result.fromDomain, result.record.spfAlignment);
  result.dkimAligned = DKIMAligned(identifiers, result);
  result.requestedPolicy = RequestedPolicy(result);
  if (result.spfAligned || result.dkimAligned) {
    result.status = VDMARCStatus::kPass;
    return result;
  }
  result.status = VDMARCStatus::kFail;
  result.reason = "neither SPF nor DKIM passed for a domain aligned with " + result.fromDomain;
  result.appliedPolicy = result.requestedPolicy;
  const int share = result.record.percent;
  if (result.appliedPolicy != VDMARCPolicy::kNone && share < 100 && !(percent() < share)) {
    result.appliedPolicy = Milder(result.appliedPolicy);
  }
  return result;
}
