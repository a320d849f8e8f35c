#include "mailauth/VSenderAuthentication.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "core/VSettings.h"
#include "core/VUtilities_Text.h"
#include "mailauth/VSPFVerdictCache.h"
#include "queue/VRFC822.h"

std::atomic<bool> VSenderAuthentication::checksOn_{true};
std::atomic<bool> VSenderAuthentication::enforceDMARC_{false};
std::atomic<bool> VSenderAuthentication::rejectSPFFail_{false};

namespace {

std::string DomainOf(std::string_view address) {
  const std::size_t at = address.rfind('@');
  return at == std::string_view::npos ? std::string() : LowerCased(address.substr(at + 1));
}

// Distinct From domains DMARC looks up for one message (each costs up to two TXT questions);
// a message naming more is refused under enforcement.
constexpr std::size_t kFromDomainsMax = 8;

// How bad a result is, for the message as a whole: its worst domain decides.
int Severity(const VDMARCResult& result) {
  switch (result.status) {
    case VDMARCStatus::kFail:
      return result.appliedPolicy == VDMARCPolicy::kReject       ? 6
             : result.appliedPolicy == VDMARCPolicy::kQuarantine ? 5
                                                                 : 3;
    case VDMARCStatus::kTempError:
      return 4;
    case VDMARCStatus::kPermError:
      return 2;
    case VDMARCStatus::kNone:
      return 1;
    case VDMARCStatus::kPass:
      return 0;
  }
  return 1;
}

}  // namespace

VSenderAuthentication::VSenderAuthentication(std::string authservID, Lookups lookups, bool enforce)
    : lookups_(std::move(lookups)), enforce_(enforce), dkim_(lookups_.now()) {
  report_.authservID = std::move(authservID);
}

// ---- Settings ----------------------------------------------------------------------------

void VSenderAuthentication::getSettings(VSettings& settings) {
  settings.addBoolean(checksOn_.load(), keySenderChecks);
  settings.addBoolean(enforceDMARC_.load(), keyDMARCEnforce);
  settings.addBoolean(rejectSPFFail_.load(), keySPFRejectFail);
}

bool VSenderAuthentication::setSettings(const VSettings* settings) {
  bool checks = true;
  bool enforce = false;
  bool rejectFail = false;
  if (settings != nullptr && (!settings->getBoolean(checks, settingRules[0]) ||
                              !settings->getBoolean(enforce, settingRules[1]) ||
                              !settings->getBoolean(rejectFail, settingRules[2]))) {
    return false;
  }
  checksOn_ = checks;
  enforceDMARC_ = enforce;
  rejectSPFFail_ = rejectFail;
  return true;
}

// ---- One transaction -----------------------------------------------------------------------

const VSPFCheck::Verdict& VSenderAuthentication::checkSender(std::string_view ip,
                                                             std::string_view helo,
                                                             std::string_view mailFrom,
                                                             VSPFVerdictCache* sessionVerdicts,
                                                             VSPFVerdictCache* sharedVerdicts) {
  // The session's own copy stays while other clients' verdicts push it out of the shared one.
  std::optional<VSPFCheck::Verdict> kept;
  if (sessionVerdicts != nullptr) {
    kept = sessionVerdicts->find(ip, helo, mailFrom);
  }
  if (!kept && sharedVerdicts != nullptr) {
    kept = sharedVerdicts->find(ip, helo, mailFrom);
    if (kept && sessionVerdicts != nullptr) {
      sessionVerdicts->store(ip, helo, mailFrom, *kept);
    }
  }
  if (kept) {
    spf_ = std::move(*kept);
  } else {
    VSPFCheck check(lookups_.spf, report_.authservID);
    spf_ = check.checkSender(ip, helo, mailFrom);
    for (VSPFVerdictCache* cache : {sessionVerdicts, sharedVerdicts}) {
      if (cache != nullptr) {
        cache->store(ip, helo, mailFrom, spf_);
      }
    }
  }
  // The domain's explanation is for a refusal only: the results field says what decided.
  report_.spfResult = spf_.result;
  report_.spfReason = spf_.reason;
  report_.mailFrom = std::string(mailFrom);
  report_.helo = std::string(helo);
  spfClient_ = std::string(ip);
  spfDomain_ = mailFrom.empty() ? LowerCased(helo) : DomainOf(mailFrom);
  return spf_;
}

std::string VSenderAuthentication::spfExplanation() const {
  VSPFCheck check(lookups_.spf, report_.authservID);
  return check.explanation(spf_, spfClient_, report_.helo, report_.mailFrom);
}

std::string VSenderAuthentication::takeHeaderBlock(std::string_view headerBlock) {
  dkim_.setHeader(headerBlock);
  report_.dkim = dkim_.pendingResults();
  readFromFields(headerBlock);
  return WithoutForgedResults(headerBlock, report_.authservID, removedFields_);
}

// RFC 7489 6.6.1: the author domains are those of the From field, read as mail readers read
// it (a source route is no domain of the address). A message with several domains is judged
// for each; one without exactly one From field, or with one that does not read as addresses
// with domains, has no author domain that stands for it: it fails.
void VSenderAuthentication::readFromFields(std::string_view headerBlock) {
  const VHeaderAddresses from = ReadHeaderAddresses(headerBlock, tRFCFrom);
  bool addressWithoutDomain = false;
  for (const VListedAddress& entry : from.list.entries) {
    if (entry.kind != VListedAddress::Kind::kMailbox) {
      continue;
    }
    if (entry.domain.empty()) {
      addressWithoutDomain = true;
      continue;
    }
    std::string domain = LowerCased(entry.domain);
    if (std::find(fromDomains_.begin(), fromDomains_.end(), domain) == fromDomains_.end()) {
      fromDomains_.push_back(std::move(domain));
    }
    if (fromDomains_.size() > kFromDomainsMax) {
      break;  // too many already: the rest changes nothing
    }
  }
  // Faults that hide a domain DMARC could have asked about come first: nothing else is judged.
  fromDomainsKnown_ = false;
  if (from.fields == 0) {
    fromFault_ = "no From field";
  } else if (!from.list.complete) {
    fromFault_ = "unreadable From field";
  } else if (fromDomains_.empty()) {
    fromFault_ = "no From domain";
  } else if (fromDomains_.size() > kFromDomainsMax) {
    fromFault_ = "too many From domains";
  } else {
    fromDomainsKnown_ = true;
    if (from.fields > 1) {
      fromFault_ = "several From fields";
    } else if (addressWithoutDomain) {
      fromFault_ = "From address without domain";
    }
  }
}

void VSenderAuthentication::addBody(std::string_view bytes) {
  dkim_.addBody(bytes);
}

VSenderAuthentication::Verdict VSenderAuthentication::finish() {
  if (finished_) {
    return verdict_;
  }
  finished_ = true;
  report_.dkim = dkim_.finish(lookups_.txt);
  checkDMARC();
  verdict_ = decide();
  return verdict_;
}

void VSenderAuthentication::checkDMARC() {
  if (!fromDomainsKnown_) {
    report_.dmarcStatus = VDMARCStatus::kFail;
    report_.appliedPolicy = VDMARCPolicy::kReject;
    report_.dmarcReason = fromFault_;
    return;
  }
  // SPF and DKIM vouch for a message only when its From stands as one author; otherwise each
  // domain's own policy says what a failure means.
  VDMARCIdentifiers identifiers;
  if (fromFault_.empty()) {
    identifiers.spfDomain = spfDomain_;
    identifiers.spfPassed = spf_.result == VSPFResult::kPass;
    for (const VDKIMSignatureResult& signature : report_.dkim) {
      if (signature.result == VDKIMResult::kPass) {
        identifiers.dkimDomains.push_back(LowerCased(signature.domain));
      }
    }
  }
  std::optional<VDMARCResult> worst;
  for (const std::string& domain : fromDomains_) {
    identifiers.fromDomain = domain;
    VDMARCResult result = VDMARC::check(identifiers, lookups_.txt, lookups_.percent);
    if (!worst || Severity(result) > Severity(*worst)) {
      worst = result;
      report_.fromDomain = domain;
    }
    dmarcResults_.push_back(std::move(result));
  }
  if (!worst) {
    return;
  }
  report_.dmarcStatus = worst->status;
  report_.requestedPolicy = worst->requestedPolicy;
  report_.appliedPolicy = worst->appliedPolicy;
  report_.dmarcRecordFound = !worst->recordDomain.empty() && fromFault_.empty();
  report_.dmarcReason = fromFault_.empty() ? worst->reason : fromFault_;
}

bool VSenderAuthentication::anyTemporaryError() const {
  return spf_.result == VSPFResult::kTempError ||
         std::any_of(report_.dkim.begin(), report_.dkim.end(), [](const VDKIMSignatureResult& s) {
           return s.result == VDKIMResult::kTempError;
         });
}

VSenderAuthentication::Verdict VSenderAuthentication::decide() const {
  if (!enforce_) {
    return Verdict::kAccept;
  }
  if (report_.dmarcStatus == VDMARCStatus::kTempError) {
    return Verdict::kTryLater;  // the policy is unknown: the sender tries again
  }
  if (report_.dmarcStatus != VDMARCStatus::kFail || report_.appliedPolicy == VDMARCPolicy::kNone) {
    return Verdict::kAccept;
  }
  // A check that failed for a while may pass next time: the failure is not certain yet. A
  // From that does not stand as one author fails whatever the checks say.
  if (fromFault_.empty() && anyTemporaryError()) {
    return Verdict::kTryLater;
  }
  return report_.appliedPolicy == VDMARCPolicy::kReject ? Verdict::kReject : Verdict::kQuarantine;
}

std::string VSenderAuthentication::headerText() const {
  std::string text = FormatAuthenticationResults(report_);
  return verdict_ == Verdict::kQuarantine ? std::string(tJunkField) + text : text;
}

std::size_t VSenderAuthentication::headerRoom() const {
  // Which domain the results name is known at the end: room for each candidate.
  std::size_t room = AuthenticationResultsBound(report_);
  VAuthenticationReport named = report_;
  for (const std::string& domain : fromDomains_) {
    named.fromDomain = domain;
    room = std::max(room, AuthenticationResultsBound(named));
  }
  return room + (enforce_ ? tJunkField.size() : 0);
}

std::string VSenderAuthentication::verdictText() const {
  if (verdict_ == Verdict::kTryLater) {
    return "sender authentication failed for a while, try again later";
  }
  if (!fromFault_.empty()) {
    return "message refused by DMARC: " + fromFault_;
  }
  return "message refused by the DMARC policy of " + report_.fromDomain;
}
