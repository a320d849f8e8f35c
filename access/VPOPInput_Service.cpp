#include "access/VPOPInput.h"

#include <chrono>

#include "accounts/VAccount.h"
#include "accounts/VLogin.h"
#include "auth/VIPLists.h"
#include "core/VLoginFailure.h"
#include "core/VMetrics.h"
#include "mailbox/VMailbox.h"

// Login: account, password, INBOX, view. Every failure is answered alike after the refusal
// delay and leaves nothing open.
bool VPOPInput::openMailbox(std::string_view password, std::optional<std::string_view> digestKey,
                            std::chrono::steady_clock::time_point attemptStarted) {
  VResult<VAccountHandle> account =
      VLogin::Check({.user = userName_,
                     .password = password,
                     .digestKey = digestKey,
                     .client = remoteAddress_,
                     .localAddress = &localAddress_,
                     .protocol = VMetricProtocol::kPOP,
                     .protocolName = "POP3",
                     .stopRequested = [this] { return abortRequested(); }});
  if (!account.ok()) {
    refuseLogin(account.status().text(), attemptStarted);
    return false;
  }
  userAccount_ = std::move(account.value());
  VResult<VMailboxHandle> inbox = userAccount_->openMailbox("");
  if (!inbox.ok()) {
    userAccount_.reset();
    refuseLogin(inbox.status().text(), attemptStarted);
    return false;
  }
  mailbox_ = std::move(inbox.value());
  theView_ = mailbox_->createView(false);
  if (theView_ == nullptr) {
    mailbox_.reset();
    userAccount_.reset();
    refuseLogin(tCannotParse, attemptStarted);
    return false;
  }
  std::int64_t validity = 0;
  if (!mailbox_->getIntInfo(validity, VMailbox::keyUIDValidity)) {
    validity = 0;
  }
  uidValidity_ = static_cast<std::uint32_t>(validity);
  log(kLogMajor, "user '%s' connected", userName_);
  preLogin_.end();
  VIPLists::addTempIP(remoteAddress_, true);
  tempClientActive_ = true;
  switchStatus(kTransaction);
  return sendPositiveResponseWithNumber(static_cast<std::uint64_t>(theView_->nSeenMessages()),
                                        tMessagesInQueue);
}

void VPOPInput::refuseLogin(std::string_view reason,
                            std::chrono::steady_clock::time_point attemptStarted) {
  log(kLogProblems, "login of '%s' refused: %s", userName_, reason);
  VMetrics::CountRefusedLogin(VMetricProtocol::kPOP);
  VLoginFailure::WaitUntilDue(attemptStarted, refusedLoginDelay_.value_or(VLoginFailure::Delay()),
                              [this] { return abortRequested(); });
  switchStatus(kWaitingForUser);
  sendResponse(false, tAuthResponseCode, VLoginFailure::tAuthenticationFailed);
}
