#include "access/VPOPInput.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "accounts/VAccount.h"
#include "accounts/VDomain.h"
#include "mailbox/VMailbox.h"
#include "net/VIPLists.h"

namespace {

constexpr std::chrono::milliseconds kDelayStep{50};

}  // namespace

// Login: account, password, INBOX, view. Every failure is answered after the refusal delay
// and leaves nothing open.
bool VPOPInput::openMailbox(std::string_view password, std::optional<std::string_view> digestKey) {
  VResult<VAccountHandle> account = VDomain::OpenAccount(userName_, &localAddress_);
  if (!account.ok()) {
    refuseLogin(account.status().text());
    return false;
  }
  userAccount_ = std::move(account.value());
  // A password longer than any stored one cannot be right; it is not checked at all, so a
  // long guess never matches by its first characters.
  if (password.size() > VAccount::kPasswordMax ||
      !userAccount_->checkPassword(password, remoteAddress_, digestKey)) {
    userAccount_.reset();
    refuseLogin(tIncorrectPassword);
    return false;
  }
  VResult<VMailboxHandle> inbox = userAccount_->openMailbox("");
  if (!inbox.ok()) {
    userAccount_.reset();
    refuseLogin(inbox.status().text());
    return false;
  }
  mailbox_ = std::move(inbox.value());
  theView_ = mailbox_->createView(false);
  if (theView_ == nullptr) {
    mailbox_.reset();
    userAccount_.reset();
    refuseLogin(tCannotParse);
    return false;
  }
  std::int64_t validity = 0;
  if (!mailbox_->getIntInfo(validity, VMailbox::keyUIDValidity)) {
    validity = 0;
  }
  uidValidity_ = static_cast<std::uint32_t>(validity);
  log(kLogMajor, "user '%s' connected", userName_);
  VIPLists::addTempIP(remoteAddress_, true);
  tempClientActive_ = true;
  switchStatus(kTransaction);
  return sendPositiveResponseWithNumber(static_cast<std::uint64_t>(theView_->nSeenMessages()),
                                        tMessagesInQueue);
}

void VPOPInput::refuseLogin(std::string_view errorText) {
  log(kLogProblems, "login of '%s' refused: %s", userName_, errorText);
  // Waits in small steps so that a server shutdown is not held up.
  for (auto waited = std::chrono::milliseconds(0); waited < refusedLoginDelay_ && !abortRequested();
       waited += kDelayStep) {
    std::this_thread::sleep_for(std::min(kDelayStep, refusedLoginDelay_ - waited));
  }
  switchStatus(kWaitingForUser);
  sendNegativeReport(errorText);
}
