/*
 * Checks one incoming message's sender with SPF, DKIM and DMARC and turns the results into a
 * verdict and an Authentication-Results text. The calls follow the transaction: checkSender takes
 * the client address, HELO and MAIL FROM and gives the SPF verdict, takeHeaderBlock and addBody
 * feed the DKIM verifier and pick the From domain, and finish runs DMARC once and decides. All
 * findings go into report_, which headerText, headerRoom and verdictText read afterwards. Three
 * static atomic flags, written by setSettings, are shared by every instance.
 */
#include "smtp/VSenderAuthentication.h"

#include <algorithm>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "core/VSettings.h"
#include "core/VUtilities_Text.h"
#include "net/VSPFVerdictCache.h"
#include "smtp/VSMTPSender.h"

// Process-wide defaults: sender checks on, DMARC enforcement and SPF-fail rejection off;
// setSettings(nullptr) restores these same values.
std::atomic<bool> VSenderAuthentication::checksOn_{true};
std::atomic<bool> VSenderAuthentication::enforceDMARC_{false};
std::atomic<bool> VSenderAuthentication::rejectSPFFail_{false};

namespace {

std::string DomainOf(std::string_view address) {
  const std::size_t at = address.rfind('@');
  return at == std::string_view::npos ? std::string() : LowerCased(address.substr(at + 1));
}

}  // namespace

// enforce_ is this instance's own switch for decide(), separate from the static enforceDMARC_ flag
// that setSettings writes.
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

// All three values are read before any flag is written, so a dictionary with one unreadable value
// is refused and leaves every flag as it was.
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
  // The session cache is asked first, then the shared one; a shared hit is copied into the session
  // cache so later checks in this session still find it.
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
    // Only on a miss in both caches is the SPF check run, and its verdict is then stored in each
    // cache that was given.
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
  // The domain DMARC later aligns SPF with: the HELO name when MAIL FROM is empty, otherwise the
  // domain of the address, both lower-cased.
  spfDomain_ = mailFrom.empty() ? LowerCased(helo) : DomainOf(mailFrom);
  return spf_;
}

std::string VSenderAuthentication::spfExplanation() const {
  // Rebuilt from the verdict and the client, HELO and MAIL FROM that checkSender stored, so it
  // means something only after that call.
  VSPFCheck check(lookups_.spf, report_.authservID);
  return check.explanation(spf_, spfClient_, report_.helo, report_.mailFrom);
}

std::string VSenderAuthentication::takeHeaderBlock(std::string_view headerBlock) {
  dkim_.setHeader(headerBlock);
  report_.dkim = dkim_.pendingResults();
  const std::optional<std::vector<VHeaderAddress>> from = FromHeaderAddresses(headerBlock);
  // A set of lower-cased domains, so From addresses at "A.example" and "a.example" count as a
  // single domain.
  std::set<std::string> domains;
  for (const VHeaderAddress& address : from.value_or(std::vector<VHeaderAddress>{})) {
    domains.insert(LowerCased(address.domainName));
  }
  // Only the single-domain case sets fromDomain, which finish() needs before it runs DMARC;
  // several domains also mark DMARC as a permanent error, while the other two cases give only a
  // reason.
  if (!from) {
    report_.dmarcReason = "unreadable From field";
  } else if (domains.empty()) {
    report_.dmarcReason = "no From address";
  } else if (domains.size() > 1) {
    report_.dmarcReason = "several From domains";
    report_.dmarcStatus = VDMARCStatus::kPermError;
  } else {
    report_.fromDomain = *domains.begin();
  }
  return WithoutForgedResults(headerBlock, report_.authservID, removedFields_);
}

void VSenderAuthentication::addBody(std::string_view bytes) {
  dkim_.addBody(bytes);
}

VSenderAuthentication::Verdict VSenderAuthentication::finish() {
  // Repeated calls return the first verdict and do not finish DKIM a second time.
  if (finished_) {
    return verdict_;
  }
  finished_ = true;
  report_.dkim = dkim_.finish(lookups_.txt);
  // With no single From domain, DMARC is not looked up, and dmarcStatus keeps whatever
  // takeHeaderBlock left in it.
  if (!report_.fromDomain.empty()) {
    checkDMARC();
  }
  verdict_ = decide();
  return verdict_;
}

void VSenderAuthentication::checkDMARC() {
  VDMARCIdentifiers identifiers;
  identifiers.fromDomain = report_.fromDomain;
  identifiers.spfDomain = spfDomain_;
  // Only a full SPF pass and DKIM signatures that passed count as identifiers for alignment.
  identifiers.spfPassed = spf_.result == VSPFResult::kPass;
  for (const VDKIMSignatureResult& signature : report_.dkim) {
    if (signature.result == VDKIMResult::kPass) {
      identifiers.dkimDomains.push_back(LowerCased(signature.domain));
    }
  }
  const VDMARCResult result = VDMARC::check(identifiers, lookups_.txt, lookups_.percent);
  report_.dmarcStatus = result.status;
  report_.requestedPolicy = result.requestedPolicy;
  report_.appliedPolicy = result.appliedPolicy;
  // A record counts as found when DMARC named the domain it came from.
  report_.dmarcRecordFound = !result.recordDomain.empty();
  report_.dmarcReason = result.reason;
}

bool VSenderAuthentication::anyTemporaryError() const {
  return spf_.result == VSPFResult::kTempError ||
         std::any_of(report_.dkim.begin(), report_.dkim.end(), [](const VDKIMSignatureResult& s) {
           return s.result == VDKIMResult::kTempError;
         });
}

// Order matters: without enforcement every message is accepted; a DMARC temporary error defers;
// only a DMARC fail under a policy other than none can refuse, and even then any SPF or DKIM
// temporary error defers. Example: DMARC fail, applied policy reject, one DKIM signature at
// kTempError gives kTryLater, not kReject.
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
  // A check that failed for a while may pass next time: the failure is not certain yet.
  if (anyTemporaryError()) {
    return Verdict::kTryLater;
  }
  return report_.appliedPolicy == VDMARCPolicy::kReject ? Verdict::kReject : Verdict::kQuarantine;
}

std::string VSenderAuthentication::headerText() const {
  std::string text = FormatAuthenticationResults(report_);
  // Only a quarantined message gets tJunkField in front of the results text.
  return verdict_ == Verdict::kQuarantine ? std::string(tJunkField) + text : text;
}

std::size_t VSenderAuthentication::headerRoom() const {
  // The junk field's length is reserved whenever enforce_ is on, since decide() can give
  // kQuarantine only then.
  return AuthenticationResultsBound(report_) + (enforce_ ? tJunkField.size() : 0);
}

std::string VSenderAuthentication::verdictText() const {
  // Every verdict but kTryLater gets the DMARC refusal text naming the From domain.
  if (verdict_ == Verdict::kTryLater) {
    return "sender authentication failed for a while, try again later";
  }
  return "message refused by the DMARC policy of " + report_.fromDomain;
}
