#include "access/VPOPInput.h"

#include <chrono>
#include <string>

#include "access/VAccessModule.h"
#include "access/VPOP.h"
#include "auth/VIPLists.h"
#include "auth/VSASLPlain.h"
#include "core/VMailHostName.h"
#include "core/VServer.h"
#include "core/VUtilities_Text.h"
#include "core/VUtilities_Time.h"
#include "mailbox/VMailbox.h"
#include "net/VTCP.h"
#include "net/VTLSContext.h"
#include "web/VTemplate.h"

namespace {

constexpr const char* tHelpAuthorization = "USER, APOP, QUIT, HELP";
constexpr const char* tHelpPass = "PASS, QUIT, HELP";
constexpr const char* tHelpTransaction =
    "QUIT, NOOP, STAT, LIST, UIDL, DELE, RSET, RETR, TOP, LAST, HELP";
constexpr std::size_t kGreetingMax = 99;

}  // namespace

VPOPInput::~VPOPInput() = default;

std::string VPOPInput::FormDigestKey(std::int32_t jobID, std::uint32_t startTime,
                                     std::string_view domain) {
  // Built whole: a key cut short would lose its closing ">" and no client could use it.
  return "<" + std::to_string(static_cast<std::uint32_t>(jobID)) + "." + std::to_string(startTime) +
         "@" + std::string(domain) + ">";
}

std::string VPOPInput::UniqueID(std::uint32_t uidValidity, std::int32_t uid) {
  // UIDs restart when a mailbox is re-created, its validity value never repeats.
  return std::to_string(uidValidity) + "." + std::to_string(uid);
}

bool VPOPInput::sendInitialPrompt() {
  std::string greeting = tGreeting;
  SubstString(greeting, kGreetingMax, 0, serverVersShort);
  digestKey_ = FormDigestKey(jobID_, startTime_, MailHostName());
  return sendResponse(true, greeting, digestKey_);
}

void VPOPInput::processInput() {
  startTime_ = GetGMTTime();
  nMarkedDeleted_ = 0;
  tempClientActive_ = false;
  userName_.clear();
  SetNoDelay(ioSocket());
  if (!preLogin_.start(*this)) {
    log(kLogProblems, "too many connections that have not logged in: closing");
    sendResponse(false, VPOP::tTooManyNotLoggedIn);
    return;
  }
  if (!sendInitialPrompt()) {
    return;
  }
  switchStatus(kWaitingForUser);
  while (status_ <= kTransaction && !abortRequested()) {
    // A client may send PASS at any time before it is logged in; that line is never logged.
    if (status_ != kTransaction) {
      markNextLineSensitive(1);
    }
    if (!readCommandLine()) {
      switchStatus(kConnectionLost);
      break;
    }
    switch (status_) {
      case kWaitingForUser:
        authorizationCommand();
        break;
      case kWaitingForPass:
        passCommand();
        break;
      default:
        transactionCommand();
        break;
    }
  }
  if (status_ == kClosing) {
    closeConversation();
  }
}

bool VPOPInput::readCommandLine() {
  if (status_ == kTransaction) {
    return readResponse(kReadTimeOut);
  }
  // Before login a line must come whole in time, and the login within the module's limit,
  // however busy the client keeps the session (CAPA every few seconds, say).
  if (readResponseUntil(preLogin_.nextReadDeadline())) {
    return true;
  }
  if (readTimedOut()) {
    log(kLogProblems, "no login in time: closing");
    sendResponse(false, tLoginTimeOut);
  }
  return false;
}

void VPOPInput::authorizationCommand() {
  if (checkKey("QUIT")) {
    switchStatus(kClosing);
  } else if (checkKey("CAPA")) {
    capaCommand();
  } else if (checkKey("HELP")) {
    sendResponse(true, tValidCommands, tHelpAuthorization);
  } else if (checkKey("STLS")) {
    stlsCommand();
  } else if (LoginNeedsTLS(*this) && (checkKey("USER") || checkKey("APOP") || checkKey("AUTH"))) {
    // Refused before the password is sent, so it never crosses the network in the clear.
    sendResponse(false, tAuthResponseCode, tTLSRequired);
  } else if (checkKey("USER")) {
    // Not looked up here: the same answer for every name, so USER tells nothing about which
    // accounts exist. PASS decides.
    readStringFromResponse(userName_);
    switchStatus(kWaitingForPass);
    sendResponse(true, tSendPass);
  } else if (checkKey("AUTH")) {
    authCommand();
  } else if (checkKey("APOP")) {
    const auto attemptStarted = std::chrono::steady_clock::now();
    readStringFromResponse(userName_);
    std::string digest;
    readStringFromResponse(digest);
    openMailbox(digest, digestKey_, attemptStarted);
  } else {
    sendResponse(false, tInvalidCommand);
  }
}

void VPOPInput::passCommand() {
  if (checkKey("QUIT")) {
    switchStatus(kClosing);
  } else if (checkKey("CAPA")) {
    capaCommand();
  } else if (checkKey("HELP")) {
    sendResponse(true, tValidCommands, tHelpPass);
  } else if (checkKey("STLS")) {
    stlsCommand();
  } else if (checkKey("PASS")) {
    const auto attemptStarted = std::chrono::steady_clock::now();
    switchStatus(kWaitingForUser);
    // The rest of the line: passwords may contain blanks.
    openMailbox(restOfResponse(), std::nullopt, attemptStarted);
  } else {
    switchStatus(kWaitingForUser);
    sendResponse(false, tInvalidCommand);
  }
}

void VPOPInput::transactionCommand() {
  // SLOCK and SUNLOCK were once meant to hold the mailbox for the client; a lock held
  // across commands would stall local delivery for everyone, so they only answer.
  if (checkKey("SLOCK") || checkKey("SUNLOCK")) {
    sendResponse(true);
  } else if (checkKey("ERASE")) {
    const VStatus removed = mailbox_->deleteMarkedMessages(*theView_);
    if (removed.ok()) {
      sendResponse(true);
    } else {
      log(kLogFailures, "cannot remove marked messages: %s", removed.text());
      sendResponse(false, tNotRemoved);
    }
  } else if (checkKey("QUIT")) {
    log(kLogMajor, "user {%s} disconnecting", userName_);
    switchStatus(kClosing);
  } else if (checkKey("NOOP")) {
    sendResponse(true, tCool);
  } else if (checkKey("CAPA")) {
    capaCommand();
  } else if (checkKey("HELP")) {
    sendResponse(true, tValidCommands, tHelpTransaction);
  } else if (checkKey("STAT")) {
    statCommand();
  } else if (checkKey("LIST")) {
    listCommand(false);
  } else if (checkKey("UIDL")) {
    listCommand(true);
  } else if (checkKey("DELE")) {
    deleCommand();
  } else if (checkKey("RSET")) {
    rsetCommand();
  } else if (checkKey("RETR")) {
    retrCommand(false);
  } else if (checkKey("TOP")) {
    retrCommand(true);
  } else if (checkKey("LAST")) {
    lastCommand();
  } else {
    sendResponse(false, tInvalidCommand);
  }
}

bool VPOPInput::capaCommand() {
  // Only what this server really does. Commands are answered strictly one after another
  // from the buffered input, so a client may send several at once.
  std::string lines = std::string("+OK ") + tCapabilities + "\r\n";
  if (!LoginNeedsTLS(*this)) {
    // SASL first: clients that find it prefer it to APOP, which only some accounts allow.
    lines += "USER\r\nSASL PLAIN\r\n";
  }
  lines += "TOP\r\nUIDL\r\nRESP-CODES\r\nPIPELINING\r\n";
  if (status_ != kTransaction && !isTLSActive() && VTLSContext::ServerReady()) {
    lines += "STLS\r\n";
  }
  return sendData(lines + ".\r\n");
}

// Without an initial response the client is asked with "+ " and answers with a line; "*"
// cancels, and "=" is an empty initial response. The credentials then take the way of PASS.
void VPOPInput::authCommand() {
  const auto attemptStarted = std::chrono::steady_clock::now();
  std::string mechanism;
  readStringFromResponse(mechanism);
  if (!EqualStringsNoCase(mechanism, "PLAIN")) {
    sendResponse(false, tUnsupportedMechanism);
    return;
  }
  scanSpaces();
  std::string response(restOfResponse());
  if (response.empty()) {
    markNextLineSensitive(0);  // the credentials
    if (!sendData("+ \r\n") || !readCommandLine()) {
      switchStatus(kConnectionLost);
      return;
    }
    response = std::string(restOfResponse());
  } else if (response == "=") {
    response.clear();
  }
  if (response == "*") {
    sendResponse(false, tAuthCancelled);
    return;
  }
  const std::optional<VSASLPlainCredentials> credentials = ReadSASLPlain(response);
  if (!credentials) {
    sendResponse(false, tMalformedAuth);
    return;
  }
  userName_ = credentials->user;
  if (!credentials->authorization.empty() && credentials->authorization != credentials->user) {
    refuseLogin("acting for another account", attemptStarted);  // no account may
    return;
  }
  openMailbox(credentials->password, std::nullopt, attemptStarted);
}

// STLS (RFC 2595): only before login; afterwards the session starts over as after the
// greeting, forgetting a USER name given in the clear.
void VPOPInput::stlsCommand() {
  if (isTLSActive()) {
    sendResponse(false, tTLSAlreadyActive);
    return;
  }
  if (!VTLSContext::ServerReady()) {
    sendResponse(false, tTLSNotAvailable);
    return;
  }
  if (!sendResponse(true, tBeginTLS)) {
    return;
  }
  if (!startTLS()) {
    switchStatus(kConnectionLost);  // logged; the connection is closed
    return;
  }
  userName_.clear();
  switchStatus(kWaitingForUser);
}

// QUIT: in the UPDATE state the marked messages are removed before the answer, so that the
// client learns whether they really went.
void VPOPInput::closeConversation() {
  bool removed = true;
  if (nMarkedDeleted_ != 0 && mailbox_ && theView_ != nullptr) {
    log(kLogMajor, "deleting %d messages", nMarkedDeleted_);
    const VStatus status = mailbox_->deleteMarkedMessages(*theView_);
    if (!status.ok()) {
      log(kLogFailures, "cannot remove marked messages: %s", status.text());
      removed = false;
    }
  }
  // The account is free by the time the client hears the answer: an administrator acting on
  // it right after the session (removing it, say) must not find it still in use.
  releaseMailbox();
  if (removed) {
    sendResponse(true, tClosing);
  } else {
    sendResponse(false, tNotRemoved);
  }
}

void VPOPInput::cleanup() {
  preLogin_.end();
  if (tempClientActive_) {
    VIPLists::addTempIP(remoteAddress_, false);
    tempClientActive_ = false;
  }
  releaseMailbox();
}

void VPOPInput::releaseMailbox() {
  if (theView_ != nullptr) {
    mailbox_->releaseView(theView_);
    theView_ = nullptr;
  }
  mailbox_.reset();
  userAccount_.reset();
}
