#include "access/VPOPInput.h"

#include <chrono>

#include "accounts/VAccount.h"
#include "accounts/VDomain.h"
#include "core/VLoginFailure.h"
#include "core/VMetrics.h"
#include "mailbox/VMailbox.h"
#include "net/VIPLists.h"
#include "net/VLoginThrottle.h"

// Login: account, password, INBOX, view. Every failure is answered alike after the refusal
// delay and leaves nothing open.
bool VPOPInput::openMailbox(std::string_view password, std::optional<std::string_view> digestKey,
                            std::chrono::steady_clock::time_point attemptStarted) {
  if (VLoginThrottle::Refuses(remoteAddress_, VMetricProtocol::kPOP)) {
    refuseLogin(VLoginThrottle::tTooManyFailures, attemptStarted);
    return false;
  }
  VLoginThrottle::SlowDown(userName_, [this] { return abortRequested(); });
  VResult<VAccountHandle> account = VDomain::OpenAccount(userName_, &localAddress_);
  if (!account.ok()) {
    refuseLogin(account.status().text(), attemptStarted);
    return false;
  }
  userAccount_ = std::move(account.value());
  // A password longer than any stored one cannot be right; it is not checked at all, so a
  // long guess never matches by its first characters.
  if (password.size() > VAccount::kPasswordMax ||
      !userAccount_->checkPassword(password, remoteAddress_, digestKey,
                                   VAccount::LoginSwitches::kLoginsOnly, "POP3")) {
    userAccount_.reset();
    refuseLogin(tIncorrectPassword, attemptStarted);
    return false;
  }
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
  VLoginThrottle::CountFailure(remoteAddress_, userName_);
  VLoginFailure::WaitUntilDue(attemptStarted, refusedLoginDelay_.value_or(VLoginFailure::Delay()),
                              [this] { return abortRequested(); });
  switchStatus(kWaitingForUser);
  sendResponse(false, tAuthResponseCode, VLoginFailure::tAuthenticationFailed);
}
