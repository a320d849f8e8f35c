// Who really sent a stranger's message: SPF at MAIL, DKIM while the text is stored, DMARC at
// its end, and the "Authentication-Results:" field in front of the stored header block. Mail
// of a client host or a logged-in user is not checked (it is ours: it gets signed instead).

#include "smtp/VSMTPInput.h"

#include <ctime>
#include <memory>
#include <string>
#include <utility>

#include "core/VMetrics.h"
#include "core/VServer.h"
#include "core/VUtilities_Address.h"
#include "mailauth/VAuthenticationResults.h"
#include "mailauth/VDMARCReportSender.h"
#include "mailauth/VDMARCReportStore.h"
#include "mailauth/VDNSQuestions.h"
#include "mailauth/VSPFVerdictCache.h"
#include "mailauth/VSenderAuthentication.h"
#include "queue/VMessageSigner.h"
#include "smtp/VQueueFileSink.h"

namespace {

// Holds the room of the results field in the queue file, passes the body to the checks, and
// fills the room in at submit (the results are in by then: the session asked before it).
class VResultsPlaceholder : public VMessageSignature {
 public:
  explicit VResultsPlaceholder(std::shared_ptr<VSenderAuthentication> checks)
      : checks_(std::move(checks)), placeholder_(checks_->headerRoom(), ' ') {}
  const std::string& placeholder() const override { return placeholder_; }
  void addBody(std::string_view bytes) override { checks_->addBody(bytes); }
  VResult<std::string> finish() override {
    std::string text = checks_->headerText();
    if (!PadHeaderField(text, placeholder_.size())) {
      return VStatus::Error("the results field outgrew its room");
    }
    return text;
  }

 private:
  std::shared_ptr<VSenderAuthentication> checks_;
  std::string placeholder_;
};

VSenderAuthentication::Lookups ServerLookups() {
  return {VDNSQuestions::ForSPF(), &VDNSQuestions::TXT, &VDMARC::RandomPercent,
          [] { return static_cast<std::int64_t>(std::time(nullptr)); }};
}

}  // namespace

bool VSMTPInput::checkSenderAuthentication() {
  transaction_.senderChecks.reset();
  // A client host's and a logged-in user's mail is ours (it gets signed instead); a host
  // trusted for a POP3 or IMAP login of late is checked as a stranger.
  if (session_.clientHost || session_.authenticated || !VSenderAuthentication::checksOn()) {
    return true;
  }
  transaction_.senderChecks = std::make_shared<VSenderAuthentication>(
      ServerDomainName, ServerLookups(), VSenderAuthentication::enforcesDMARC());
  const std::string mailFrom = transaction_.recipientName == "<>"
                                   ? std::string()
                                   : transaction_.localName + "@" + transaction_.domainName;
  if (!session_.spfVerdicts) {
    session_.spfVerdicts = std::make_unique<VSPFVerdictCache>(VSPFVerdictCache::kSessionCapacity,
                                                              VSPFVerdictCache::kSessionLifetime);
  }
  const VSPFCheck::Verdict& spf = transaction_.senderChecks->checkSender(
      remoteAddress_.text(), session_.heloName, mailFrom, session_.spfVerdicts.get(),
      &VSPFVerdictCache::Shared());
  if (spf.result != VSPFResult::kFail || !VSenderAuthentication::rejectsSPFFail()) {
    return true;
  }
  const std::string explanation = transaction_.senderChecks->spfExplanation();
  const std::string& why = explanation.empty() ? spf.reason : explanation;
  log(kLogFailures, "Return-Path: '%s' rejected: SPF fail (%s)", transaction_.recipientName, why);
  VMetrics::CountRefusedCode(550);
  sendResponse(550, "5.7.23", "SPF check failed: " + why.substr(0, 200));
  transaction_.senderChecks.reset();
  return false;
}

VHeaderBlockHandler VSMTPInput::headerBlockHandler() const {
  if (transaction_.senderChecks != nullptr) {
    return [checks = transaction_.senderChecks](std::string_view block) {
      VHeaderBlockPlan plan;
      plan.block = checks->takeHeaderBlock(block);
      plan.placeholder = std::make_unique<VResultsPlaceholder>(checks);
      return plan;
    };
  }
  // RFC 8601 5: a results field naming this server that the server did not write goes from
  // every message it accepts, ours too: a reader trusts what carries our name.
  std::shared_ptr<VMessageSigner> signer = signerForMessage();
  return [signer = std::move(signer), authservID = ServerDomainName](std::string_view block) {
    VHeaderBlockPlan plan;
    int removed = 0;
    plan.block = WithoutForgedResults(block, authservID, removed);
    plan.placeholder =
        signer == nullptr || plan.block.empty() ? nullptr : signer->startSignature(plan.block);
    return plan;
  };
}

bool VSMTPInput::passesSenderChecks(std::uint32_t fileID, bool headerBlockTooLong) {
  const std::shared_ptr<VSenderAuthentication> checks = std::move(transaction_.senderChecks);
  if (headerBlockTooLong) {
    // Its results fields could not be looked at, so a forged one would stand.
    log(kLogFailures, "%f rejected: header block too long to check", fileID);
    sendResponse(552, "5.3.4", "header block too long");
    return false;
  }
  if (checks == nullptr) {
    return true;
  }
  const VSenderAuthentication::Verdict verdict = checks->finish();
  const VAuthenticationReport& report = checks->report();
  log(kLogMajor, "%f sender checks: spf=%s dkim signatures=%d dmarc=%s%s", fileID,
      VSPFCheck::ResultName(report.spfResult), static_cast<std::int64_t>(report.dkim.size()),
      DMARCStatusName(report.dmarcStatus),
      checks->removedFields() > 0 ? ", forged results removed" : "");
  // Counted for the domains' daily aggregate reports, refusals too: a domain learns from them
  // who sends in its name. Nothing is kept while no report would leave.
  if (VDMARCReportSender::SendingEnabled()) {
    for (const VDMARCEvaluation& evaluation : checks->reportEvaluations()) {
      VDMARCReportStore::Record(evaluation);
    }
  }
  switch (verdict) {
    case VSenderAuthentication::Verdict::kReject:
      log(kLogFailures, "%f rejected: %s", fileID, checks->verdictText());
      VMetrics::CountRefusedCode(550);
      sendResponse(550, "5.7.1", checks->verdictText());
      return false;
    case VSenderAuthentication::Verdict::kTryLater:
      log(kLogProblems, "%f deferred: %s", fileID, checks->verdictText());
      sendResponse(451, "4.7.5", checks->verdictText());
      return false;
    case VSenderAuthentication::Verdict::kQuarantine:
      log(kLogMajor, "%f marked for the Junk folder by the DMARC policy of %s", fileID,
          report.fromDomain);
      return true;
    case VSenderAuthentication::Verdict::kAccept:
      return true;
  }
  return true;
}
