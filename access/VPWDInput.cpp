#include "access/VPWDInput.h"

#include <chrono>
#include <string>

#include "access/VAccessModule.h"
#include "accounts/VAccount.h"
#include "core/VUtilities_Time.h"

namespace {

constexpr const char* tHelpUser = "Valid commands: USER, QUIT, HELP";
constexpr const char* tHelpPass = "Valid commands: PASS, QUIT, HELP";
constexpr const char* tHelpLoggedIn = "Valid commands: QUIT, NOOP, NEWPASS, HELP";

}  // namespace

VPWDInput::~VPWDInput() = default;

void VPWDInput::processInput() {
  startTime_ = GetGMTTime();
  userName_.clear();
  password_.clear();
  if (!sendInitialPrompt()) {
    return;
  }
  switchStatus(kWaitingForUser);
  while (status_ <= kLoggedIn && !abortRequested()) {
    // PASS and NEWPASS may come in any state; only the command word reaches the log.
    markNextLineSensitive(1);
    if (!readResponse(kReadTimeOut)) {
      switchStatus(kConnectionLost);
      break;
    }
    switch (status_) {
      case kWaitingForUser:
        userCommand();
        break;
      case kWaitingForPass:
        passCommand();
        break;
      default:
        loggedInCommand();
        break;
    }
  }
  if (status_ == kClosing) {
    sendResponse(kSuccess, tClosing);
  }
  password_.clear();
  userAccount_.reset();
}

void VPWDInput::userCommand() {
  if (checkKey("QUIT")) {
    switchStatus(kClosing);
  } else if (checkKey("HELP")) {
    sendResponse(kSuccess, tHelpUser);
  } else if (checkKey("USER")) {
    // Not looked up here: the same answer for every name, so USER tells nothing about which
    // accounts exist. PASS decides.
    std::string name;
    readStringFromResponse(name);
    userName_ = name.substr(0, kUserNameMax);
    switchStatus(kWaitingForPass);
    sendResponse(kMoreInput, tSendPass);
  } else {
    sendResponse(kFailure, tInvalidCommand);
  }
}

void VPWDInput::passCommand() {
  if (checkKey("QUIT")) {
    switchStatus(kClosing);
  } else if (checkKey("HELP")) {
    sendResponse(kSuccess, tHelpPass);
  } else if (checkKey("PASS")) {
    const auto attemptStarted = std::chrono::steady_clock::now();
    // The rest of the line: passwords may contain blanks.
    password_ = restOfResponse();
    if (LoginNeedsTLS(*this)) {
      password_.clear();
      switchStatus(kWaitingForUser);
      sendResponse(kFailure, tLoginNeedsTLS);
      return;
    }
    checkPassword(attemptStarted);
  } else {
    switchStatus(kWaitingForUser);
    sendResponse(kFailure, tInvalidCommand);
  }
}

void VPWDInput::loggedInCommand() {
  if (checkKey("QUIT")) {
    log(kLogMajor, "user {%s} disconnecting", userName_);
    switchStatus(kClosing);
  } else if (checkKey("NOOP")) {
    sendResponse(kSuccess, tCool);
  } else if (checkKey("HELP")) {
    sendResponse(kSuccess, tHelpLoggedIn);
  } else if (checkKey("NEWPASS")) {
    newPassCommand();
  } else {
    sendResponse(kFailure, tInvalidCommand);
  }
}

// The new password is the rest of the line, whole: a password cut short would not be the
// one the user typed, so a long one is refused instead. 200 only once the account layer
// has written the settings file (atomically) and uses the new password.
void VPWDInput::newPassCommand() {
  const std::string_view newPassword = restOfResponse();
  if (newPassword.empty()) {
    sendResponse(kFailure, tPasswordEmpty);
  } else if (newPassword.size() > VAccount::kPasswordMax) {
    sendResponse(kFailure, tPasswordTooLong);
  } else if (!userAccount_->changePassword(password_, std::nullopt, newPassword)) {
    log(kLogProblems, "password of '%s' not changed", userName_);
    sendResponse(kFailure, tUpdateFailed);
  } else {
    log(kLogMajor, "password of '%s' changed", userName_);
    password_ = newPassword;
    sendResponse(kSuccess, tPasswordUpdated);
  }
}

void VPWDInput::cleanup() {
  password_.clear();
  userAccount_.reset();
}
