#include "access/VIMAPInput.h"

#include "access/VAccessModule.h"
#include "access/VIMAP.h"
#include "access/VIMAPSyntax.h"
#include "accounts/VAccount.h"
#include "accounts/VDomain.h"
#include "core/VLoginFailure.h"
#include "core/VMetrics.h"
#include "net/VIPLists.h"

// LOGIN user password. Every refusal (here and of AUTHENTICATE) is answered alike, after the
// refusal delay, and leaves nothing open; the password is never logged.
void VIMAPInput::loginCommand(VIMAPScanner& scanner) {
  const auto attemptStarted = std::chrono::steady_clock::now();
  if (userAccount_) {
    sendBad(tAlreadyLoggedIn);
    return;
  }
  if (LoginNeedsTLS(*this)) {
    sendNo(tPrivacyRequired);
    return;
  }
  const std::optional<std::string> user = scanner.readAString();
  const std::optional<std::string> password = user ? scanner.readAString() : std::nullopt;
  if (!password || !scanner.atEnd()) {
    sendBad(tSyntaxError);
    return;
  }
  login(*user, *password, attemptStarted);
}

void VIMAPInput::login(const std::string& user, std::string_view password,
                       std::chrono::steady_clock::time_point attemptStarted) {
  VResult<VAccountHandle> account = VDomain::OpenAccount(user, &localAddress_);
  if (!account.ok()) {
    refuseLogin(user, account.status().text(), attemptStarted);
    return;
  }
  // A password longer than any stored one cannot be right and is not checked at all.
  if (password.size() > VAccount::kPasswordMax ||
      !account.value()->checkPassword(password, remoteAddress_, std::nullopt)) {
    account.value().reset();
    refuseLogin(user, tIncorrectPassword, attemptStarted);
    return;
  }
  userAccount_ = std::move(account.value());
  userName_ = user;
  // An account made before there were special folders gets them now, once.
  const auto* imap = dynamic_cast<const VIMAP*>(module());
  if ((imap == nullptr || imap->createSpecialFolders()) && !userAccount_->specialFoldersMade()) {
    userAccount_->createSpecialFolders();
  }
  endPreLogin();
  log(kLogMajor, "user '%s' connected", userName_);
  VIPLists::addTempIP(remoteAddress_, true);
  tempClientActive_ = true;
  sendOK();
}

void VIMAPInput::refuseLogin(std::string_view user, std::string_view reason,
                             std::chrono::steady_clock::time_point attemptStarted) {
  log(kLogProblems, "login of '%s' refused: %s", user, reason);
  VMetrics::CountRefusedLogin(VMetricProtocol::kIMAP);
  VLoginFailure::WaitUntilDue(attemptStarted, refusedLoginDelay_.value_or(VLoginFailure::Delay()),
                              [this] { return abortRequested(); });
  sendNo(std::string("[AUTHENTICATIONFAILED] ") + VLoginFailure::tAuthenticationFailed);
}
