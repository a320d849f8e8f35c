/*
 * Writes the password server's reply lines and runs its login check. sendResponse joins the code,
 * a blank and the text cut to 250 bytes, and moves to kConnectionLost on a failed write;
 * sendReport cuts the text to 99 first. checkPassword asks VLogin::Check; on success it keeps the
 * account and enters kLoggedIn, otherwise it clears the password and counts the refusal.
 */
#include "access/VPWDInput.h"

#include <chrono>
#include <string>

#include "accounts/VAccount.h"
#include "accounts/VLogin.h"
#include "core/VLoginFailure.h"
#include "core/VMailHostName.h"
#include "core/VMetrics.h"
#include "core/VServer.h"
#include "web/VTemplate.h"

bool VPWDInput::sendResponse(int code, std::optional<std::string_view> message) {
  std::string line = std::to_string(code);
  if (message) {
    line += ' ';
    line += message->substr(0, kReplyTextMax);
  }
  line += "\r\n";
  if (!writeData(line, kWriteTimeOut)) {
    switchStatus(kConnectionLost);
    return false;
  }
  return true;
}

bool VPWDInput::sendReport(int code, std::string_view reportString) {
  return sendResponse(code, reportString.substr(0, kErrorTextMax));
}

bool VPWDInput::sendInitialPrompt() {
  std::string greeting = tGreeting;
  // Fills the ^0 and ^1 markers of tGreeting with the mail host name and the short server version.
  SubstString(greeting, kReplyTextMax, 0, MailHostName());
  SubstString(greeting, kReplyTextMax, 1, serverVersShort);
  return sendResponse(kSuccess, greeting);
}

bool VPWDInput::checkPassword(std::chrono::steady_clock::time_point attemptStarted) {
  VResult<VAccountHandle> account =
      VLogin::Check({.user = userName_,
                     .password = password_,
                     .client = remoteAddress_,
                     .localAddress = &localAddress_,
                     .protocol = VMetricProtocol::kPWD,
                     .protocolName = "PWD",
                     .stopRequested = [this] { return abortRequested(); }});
  if (account.ok()) {
    userAccount_ = std::move(account.value());
    log(kLogMajor, "user '%s' connected", userName_);
    switchStatus(kLoggedIn);
    return sendResponse(kSuccess, tLoginOK);
  }
  password_.clear();
  log(kLogProblems, "login of '%s' refused: %s", userName_, account.status().text());
  VMetrics::CountRefusedLogin(VMetricProtocol::kPWD);
  // The delay counts from when PASS was taken up, so time spent in VLogin::Check is part of it; an
  // abort ends the wait early.
  VLoginFailure::WaitUntilDue(attemptStarted, refusedLoginDelay_.value_or(VLoginFailure::Delay()),
                              [this] { return abortRequested(); });
  switchStatus(kWaitingForUser);
  return sendReport(kFailure, tIncorrectPassword);
}
