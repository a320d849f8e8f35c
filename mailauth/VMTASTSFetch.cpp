// Finding the MTA-STS policy in force for a recipient domain: the TXT record's id, the
// cache, and the HTTPS fetch of the policy file.

#include "mailauth/VMTASTSFetch.h"

#include "core/VUtilities_Text.h"
#include "core/VUtilities_Time.h"
#include "dns/VDNR.h"
#include "mailauth/VMTASTSRecordMemo.h"
#include "net/VHTTPClient.h"
#include "net/VTLSContext.h"

namespace {

constexpr std::string_view kRecordPrefix = "_mta-sts.";
constexpr std::string_view kPolicyHostPrefix = "mta-sts.";
constexpr std::string_view kPolicyPath = "/.well-known/mta-sts.txt";
constexpr std::size_t kPolicyHostAddressesMax = 8;

// A content type of "text/plain", with or without parameters (RFC 8461 3.2).
bool IsPlainText(const std::optional<std::string>& contentType) {
  if (!contentType) {
    return false;
  }
  std::string_view type = *contentType;
  type = type.substr(0, type.find(';'));
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) {
    type.remove_suffix(1);
  }
  return EqualStringsNoCase(type, "text/plain");
}

// What a failed request means for the reports. The client says why in words only: a
// certificate that did not verify is the policy host's failure to authenticate, a body past
// the cap a policy that cannot be valid, anything else a failure to fetch.
VTLSResultType FailureTypeOf(std::string_view requestError) {
  if (requestError.find("certificate verify failed") != std::string_view::npos) {
    return VTLSResultType::kSTSWebPKIInvalid;
  }
  if (requestError.find("body too large") != std::string_view::npos) {
    return VTLSResultType::kSTSPolicyInvalid;
  }
  return VTLSResultType::kSTSPolicyFetchError;
}

}  // namespace

VMTASTSFetch::VMTASTSFetch()
    : lookup_([](std::string_view name) {
        // One memo for the process: every channel of a domain asks for the same record.
        static VMTASTSRecordMemo* memo = new VMTASTSRecordMemo(
            [](std::string_view txtName) { return VDNR::searchTXTRecords(txtName); },
            [] { return static_cast<std::int64_t>(GetGMTTime()); });
        return memo->lookUp(name);
      }),
      fetch_(&VMTASTSFetch::FetchPolicyText) {}

VResult<std::string> VMTASTSFetch::FetchPolicyText(std::string_view domain,
                                                   VMTASTSFetchFailure& failure) {
  VHTTPClientOptions options;
  options.trustFile = VTLSContext::TrustFilePath();
  options.timeOutSeconds = kFetchTimeOut;
  options.bodyMax = kMTASTSPolicyMax;
  options.resolve = [](const std::string& host) {
    return VDNR::searchIPAddresses(host, kPolicyHostAddressesMax, true);
  };
  VHTTPClient client(std::move(options));
  const std::string host = std::string(kPolicyHostPrefix) + std::string(domain);
  VResult<VHTTPClientResponse> response =
      client.request("GET", "https://" + host + std::string(kPolicyPath), {}, {}, "text/plain");
  if (!response.ok()) {
    failure = {FailureTypeOf(response.status().text()), response.status().text()};
    return VStatus::Error(failure.detail);
  }
  // A redirect is a failure too (RFC 8461 3.3): the policy must come from its own host.
  if (response.value().status != 200) {
    failure = {VTLSResultType::kSTSPolicyFetchError,
               host + " answered HTTP " + std::to_string(response.value().status)};
    return VStatus::Error(failure.detail);
  }
  if (!IsPlainText(response.value().field("content-type"))) {
    failure = {VTLSResultType::kSTSPolicyInvalid, host + " sent a policy that is not text/plain"};
    return VStatus::Error(failure.detail);
  }
  return std::move(response.value().body);
}

VMTASTSOutcome VMTASTSFetch::policyFor(std::string_view domain, std::int64_t now,
                                       VMTASTSCache& cache) const {
  VMTASTSOutcome outcome;
  outcome.policy = cache.find(domain, now);
  VResult<std::vector<std::string>> records =
      lookup_(std::string(kRecordPrefix) + std::string(domain));
  if (!records.ok()) {
    return outcome;  // DNS trouble says nothing new: a cached policy stays in force
  }
  VResult<std::optional<std::string>> id = MTASTSRecordId(records.value());
  if (!id.ok() || !id.value()) {
    // No record, or one that is not valid: no new policy, the cached one until it expires.
    return outcome;
  }
  if (outcome.policy && outcome.policy->id == *id.value()) {
    return outcome;
  }
  VMTASTSFetchFailure failure;
  VResult<std::string> text = fetch_(domain, failure);
  if (!text.ok()) {
    if (!outcome.policy) {
      outcome.failure = std::move(failure);
    }
    return outcome;
  }
  VResult<VMTASTSPolicyInfo> policy = ParseMTASTSPolicy(text.value());
  if (!policy.ok()) {
    if (!outcome.policy) {
      outcome.failure =
          VMTASTSFetchFailure{VTLSResultType::kSTSPolicyInvalid, policy.status().text()};
    }
    return outcome;
  }
  VMTASTSCachedPolicy entry{LowerCased(domain), *id.value(), now, std::move(policy.value())};
  cache.store(entry);
  outcome.policy = std::move(entry);
  outcome.fetched = true;
  return outcome;
}
