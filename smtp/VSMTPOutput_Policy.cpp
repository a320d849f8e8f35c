// Which TLS a channel owes the relay it talks to: the recipient domain's MTA-STS policy, the
// administrator's "RequireTLSDomains" (or "RequireTLSForeignServer"), else STARTTLS when
// offered. And what the TLS reports learn from each connection attempt.

#include "smtp/VSMTPOutput.h"

#include <mutex>

#include "core/VServer.h"
#include "core/VUtilities_Text.h"
#include "core/VUtilities_Time.h"
#include "queue/VTempFile.h"
#include "smtp/VSMTP.h"
#include "smtp/VSMTPOutput_private.h"

namespace {

constexpr std::string_view tNoPolicyRelayReport =
    "cannot deliver to ^0: host ^2: the MTA-STS policy (mode enforce, id ^4) names none of "
    "its MX hosts";

std::string PolicyNote(const VMTASTSCachedPolicy& entry) {
  return "MTA-STS " + std::string(MTASTSPolicyModeName(entry.policy.mode)) + ", id " + entry.id;
}

}  // namespace

// The shared policy cache is loaded from a file in the queue directory. A failed open and entries
// that were skipped are only logged, and delivery goes on with whatever was read.
void OpenMTASTSCache(VSMTP& module) {
  if (VTempFile::queueDirectoryName().empty()) {
    return;  // no queue folder (unit tests): the policies stay in memory
  }
  const std::string path = JoinPath(VTempFile::queueDirectoryName(), VMTASTSCache::tFileName);
  std::vector<std::string> problems;
  const VStatus opened = VMTASTSCache::Shared().open(path, &problems);
  if (!opened.ok()) {
    module.log(kLogProblems, "MTA-STS policies not read from %s: %s", path, opened.text());
  }
  for (const std::string& problem : problems) {
    module.log(kLogProblems, "MTA-STS policy in %s skipped: %s", path, problem);
  }
}

// sts_ is reset first so that an earlier host's policy never survives an early return. The lookup
// is skipped for wakeup channels, a fixed server, the setting turned off, an empty name or an
// address literal.
void VSMTPOutput::lookUpDomainPolicy() {
  sts_.reset();
  const std::string& domain = theHost_->name;
  if (isWakeupChannel_ || smtp_.viaFixedServer() || !OutputSettings().mtaSTSOutgoing.load() ||
      domain.empty() || domain.front() == '[') {
    return;
  }
  // policyFor is given the current GMT time and the shared cache; the outcome can carry a policy,
  // a failure, or both.
  VMTASTSOutcome outcome = VMTASTSFetch().policyFor(domain, GetGMTTime(), VMTASTSCache::Shared());
  if (outcome.fetched) {
    log(kLogAllInfo, "MTA-STS policy of %s fetched: %s", domain, PolicyNote(*outcome.policy));
  }
  if (outcome.failure) {
    log(kLogProblems, "MTA-STS policy of %s not fetched (%s): %s", domain,
        TLSResultTypeName(outcome.failure->type), outcome.failure->detail);
    // Delivery goes on as without a policy; the reports learn why there was none.
    VTLSSessionResult result;
    result.policyDomain = LowerCased(domain);
    result.policyType = VTLSPolicyType::kSTS;
    result.result = outcome.failure->type;
    result.failureDetail = outcome.failure->detail;
    VTLSReportLog::record(result);
  }
  // The outcome is kept even after a failure. The code that reads it only looks at its policy, so
  // a failure without a policy behaves as if there were no policy.
  sts_ = std::move(outcome);
}

void VSMTPOutput::chooseRelayPolicy(std::string_view relayName) {
  VRelayTLSPolicy policy;
  policy.policyDomain = LowerCased(theHost_->name);
  // DANE comes first (RFC 8461 2), but its lookups wait until the relay's addresses are
  // known: chooseDANEPolicy (VSMTPOutput_DANE.cpp) replaces this choice when the relay has
  // authenticated TLSA records.
  const VMTASTSCachedPolicy* sts = sts_ && sts_->policy ? &*sts_->policy : nullptr;
  policy.kind = ChooseRelayTLSKind(sts != nullptr ? sts->policy.mode : VMTASTSPolicyMode::kNone,
                                   tlsRequired());
  switch (policy.kind) {
    case VRelayTLSKind::kMTASTSEnforce:
    case VRelayTLSKind::kMTASTSTesting:
      // sts is non-null here: these two kinds come only from the enforce or testing modes, and
      // those are passed only when a policy exists.
      policy.why = PolicyNote(*sts);
      policy.policyStrings = sts->policy.lines;
      break;
    case VRelayTLSKind::kRequired:
      policy.why = "TLS required";
      break;
    case VRelayTLSKind::kOpportunistic:
    // ChooseRelayTLSKind never returns kDANE; that kind shares the opportunistic text here.
    case VRelayTLSKind::kDANE:
      policy.why = "STARTTLS opportunistic";
      break;
  }
  // This replaces any earlier policy, including a DANE policy chosen for a previous relay. It must
  // therefore run before chooseDANEPolicy for each relay, which may then override it.
  relayPolicy_ = std::move(policy);
  showRelayPolicy(relayName);
}

void VSMTPOutput::showRelayPolicy(std::string_view relayName) {
  // The host's displayed policy text is written under the queue lock; this is skipped when there
  // is no output state or no host.
  if (std::shared_ptr<VSMTPOutputState> state = OutputState(); state && theHost_->host) {
    std::lock_guard<VLock> guard(state->theQueue->queueLock());
    theHost_->host->setTLSPolicy(relayPolicy_.why);
  }
  log(kLogLowLevel, "TLS policy for relay %s: %s", relayName, relayPolicy_.why);
}

// The order of checks decides the kind. Enforce beats everything; a TLS requirement beats testing.
// For example, testing mode with TLS required gives kRequired, and no policy with no requirement
// gives kOpportunistic.
VRelayTLSKind VSMTPOutput::ChooseRelayTLSKind(VMTASTSPolicyMode stsMode, bool tlsRequired) {
  // An enforced policy asks as much as "RequireTLSDomains" and more (only its MX hosts); a
  // policy in mode testing must not weaken the administrator's requirement.
  if (stsMode == VMTASTSPolicyMode::kEnforce) {
    return VRelayTLSKind::kMTASTSEnforce;
  }
  if (tlsRequired) {
    return VRelayTLSKind::kRequired;
  }
  return stsMode == VMTASTSPolicyMode::kTesting ? VRelayTLSKind::kMTASTSTesting
                                                : VRelayTLSKind::kOpportunistic;
}

// Wakeup channels never require TLS. A fixed server uses requireTLSForeignServer; otherwise the
// host name is matched against the domain list.
bool VSMTPOutput::tlsRequired() const {
  if (isWakeupChannel_) {
    return false;
  }
  const VSMTPOutputSettings& settings = OutputSettings();
  if (smtp_.viaFixedServer()) {
    return settings.requireTLSForeignServer.load();
  }
  return DomainListNames(settings.requireTLSDomainList(), theHost_->name);
}

bool VSMTPOutput::relayAllowedByPolicy(std::string_view relayName) const {
  // Only a policy in enforce mode restricts relays; no policy, a failed fetch, none mode or
  // testing mode allow every relay.
  if (!sts_ || !sts_->policy || sts_->policy->policy.mode != VMTASTSPolicyMode::kEnforce) {
    return true;
  }
  return sts_->policy->policy.allowsMX(relayName);
}

std::string VSMTPOutput::noPolicyRelayReport() {
  // With no policy, the report's id is left empty.
  std::string report =
      reportFor(tNoPolicyRelayReport, sts_ && sts_->policy ? sts_->policy->id : "");
  log(kLogProblems, "%s", report);
  return report;
}

// The report combines relayPolicy_, the relay name read under channelsLock (searchRelay replaces
// theHost_->relay under that lock), and the addresses of the last connection attempt.
void VSMTPOutput::recordTLSResult(VTLSResultType type, std::string_view detail) {
  VTLSSessionResult result;
  result.policyDomain = relayPolicy_.policyDomain;
  result.policyType = relayPolicy_.reportType();
  result.policyStrings = relayPolicy_.policyStrings;
  if (std::shared_ptr<VSMTPOutputState> state = OutputState()) {
    std::lock_guard<VLock> guard(state->channelsLock);
    if (theHost_->relay) {
      result.mxHost = theHost_->relay->name;
    }
  }
  result.sendingAddress = localAddress_;
  result.receivingAddress = remoteAddress_;
  result.result = type;
  result.failureDetail = std::string(detail);
  log(kLogLowLevel, "TLS result for %s, relay %s (%s): %s", result.policyDomain, result.mxHost,
      TLSPolicyTypeName(result.policyType), TLSResultTypeName(type));
  VTLSReportLog::record(result);
}

VTLSResultType VSMTPOutput::certificateFailureType() const {
  switch (certificateProblem()) {
    case VTLSCertificateProblem::kHostMismatch:
      return VTLSResultType::kCertificateHostMismatch;
    case VTLSCertificateProblem::kExpired:
      return VTLSResultType::kCertificateExpired;
    case VTLSCertificateProblem::kNotTrusted:
      return VTLSResultType::kCertificateNotTrusted;
    // No problem and an unclassified problem both fall back to the generic validation failure.
    case VTLSCertificateProblem::kNone:
    case VTLSCertificateProblem::kOther:
      break;
  }
  return VTLSResultType::kValidationFailure;
}
