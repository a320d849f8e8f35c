#include "access/VPWDInput.h"

#include <chrono>
#include <string>

#include "accounts/VAccount.h"
#include "accounts/VDomain.h"
#include "core/VLoginFailure.h"
#include "core/VMetrics.h"
#include "core/VServer.h"
#include "net/VLoginThrottle.h"
#include "net/VTemplate.h"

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
  SubstString(greeting, kReplyTextMax, 0, ServerDomainName);
  SubstString(greeting, kReplyTextMax, 1, serverVersShort);
  return sendResponse(kSuccess, greeting);
}

bool VPWDInput::checkPassword(std::chrono::steady_clock::time_point attemptStarted) {
  std::string reason;
  const bool throttled = VLoginThrottle::Refuses(remoteAddress_, VMetricProtocol::kPWD);
  if (!throttled) {
    VLoginThrottle::SlowDown(userName_, [this] { return abortRequested(); });
  }
  VResult<VAccountHandle> account =
      throttled ? VResult<VAccountHandle>(VStatus::Error(VLoginThrottle::tTooManyFailures))
                : VDomain::OpenAccount(userName_, &localAddress_);
  if (!account.ok()) {
    reason = account.status().text();
  } else {
    userAccount_ = std::move(account.value());
    // A password longer than any stored one cannot be right; it is not checked at all, so a
    // long guess never matches by its first characters.
    if (password_.size() <= VAccount::kPasswordMax &&
        userAccount_->checkPassword(password_, remoteAddress_, std::nullopt,
                                    VAccount::LoginSwitches::kLoginsOnly, "PWD")) {
      log(kLogMajor, "user '%s' connected", userName_);
      switchStatus(kLoggedIn);
      return sendResponse(kSuccess, tLoginOK);
    }
    userAccount_.reset();
    reason = tIncorrectPassword;
  }
  password_.clear();
  log(kLogProblems, "login of '%s' refused: %s", userName_, reason);
  VMetrics::CountRefusedLogin(VMetricProtocol::kPWD);
  VLoginThrottle::CountFailure(remoteAddress_, userName_);
  VLoginFailure::WaitUntilDue(attemptStarted, refusedLoginDelay_.value_or(VLoginFailure::Delay()),
                              [this] { return abortRequested(); });
  switchStatus(kWaitingForUser);
  return sendReport(kFailure, tIncorrectPassword);
}
