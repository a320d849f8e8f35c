#include "smtp/VSenderAuthentication.h"

#include <algorithm>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "core/VSettings.h"
#include "smtp/VSMTPSender.h"

std::atomic<bool> VSenderAuthentication::checksOn_{true};
std::atomic<bool> VSenderAuthentication::enforceDMARC_{false};
std::atomic<bool> VSenderAuthentication::rejectSPFFail_{false};

namespace {

std::string Lowered(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; });
  return out;
}

std::string DomainOf(std::string_view address) {
  const std::size_t at = address.rfind('@');
  return at == std::string_view::npos ? std::string() : Lowered(address.substr(at + 1));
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
                                                             std::string_view mailFrom) {
  VSPFCheck check(lookups_.spf, report_.authservID);
  spf_ = check.checkSender(ip, helo, mailFrom);
  report_.spfResult = spf_.result;
  report_.spfReason = spf_.result == VSPFResult::kFail && !spf_.explanation.empty()
                          ? spf_.explanation
                          : spf_.reason;
  report_.mailFrom = std::string(mailFrom);
  report_.helo = std::string(helo);
  spfDomain_ = mailFrom.empty() ? Lowered(helo) : DomainOf(mailFrom);
  return spf_;
}

std::string VSenderAuthentication::takeHeaderBlock(std::string_view headerBlock) {
  dkim_.setHeader(headerBlock);
  report_.dkim = dkim_.pendingResults();
  const std::optional<std::vector<VHeaderAddress>> from = FromHeaderAddresses(headerBlock);
  std::set<std::string> domains;
  for (const VHeaderAddress& address : from.value_or(std::vector<VHeaderAddress>{})) {
    domains.insert(Lowered(address.domainName));
  }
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
  if (finished_) {
    return verdict_;
  }
  finished_ = true;
  report_.dkim = dkim_.finish(lookups_.txt);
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
  identifiers.spfPassed = spf_.result == VSPFResult::kPass;
  for (const VDKIMSignatureResult& signature : report_.dkim) {
    if (signature.result == VDKIMResult::kPass) {
      identifiers.dkimDomains.push_back(Lowered(signature.domain));
    }
  }
  const VDMARCResult result = VDMARC::check(identifiers, lookups_.txt, lookups_.percent);
  report_.dmarcStatus = result.status;
  report_.requestedPolicy = result.requestedPolicy;
  report_.appliedPolicy = result.appliedPolicy;
  report_.dmarcRecordFound = !result.recordDomain.empty();
  report_.dmarcReason = result.reason;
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
  // A check that failed for a while may pass next time: the failure is not certain yet.
  if (anyTemporaryError()) {
    return Verdict::kTryLater;
  }
  return report_.appliedPolicy == VDMARCPolicy::kReject ? Verdict::kReject : Verdict::kQuarantine;
}

std::string VSenderAuthentication::headerText() const {
  std::string text = FormatAuthenticationResults(report_);
  return verdict_ == Verdict::kQuarantine ? std::string(tJunkField) + text : text;
}

std::size_t VSenderAuthentication::headerRoom() const {
  return AuthenticationResultsBound(report_) + (enforce_ ? tJunkField.size() : 0);
}

std::string VSenderAuthentication::verdictText() const {
  if (verdict_ == Verdict::kTryLater) {
    return "sender authentication failed for a while, try again later";
  }
  return "message refused by the DMARC policy of " + report_.fromDomain;
}
