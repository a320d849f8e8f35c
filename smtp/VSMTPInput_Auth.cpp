// STARTTLS (RFC 3207) and AUTH (RFC 4954) of the SMTP session. AUTH is offered only on the
// submission ports and only under TLS, so a password never crosses the network in the clear;
// a session that logged in may relay like a client host.

#include "smtp/VSMTPInput.h"

#include <chrono>
#include <string>
#include <utility>

#include "accounts/VAccount.h"
#include "accounts/VLogin.h"
#include "core/VLoginFailure.h"
#include "core/VMetrics.h"
#include "core/VServer.h"
#include "core/VText.h"
#include "core/VUtilities_Address.h"
#include "core/VUtilities_Text.h"
#include "net/VTLSContext.h"
#include "queue/VRFC822.h"
#include "smtp/VSMTPInput_private.h"

namespace {

// "Username:" and "Password:" in base64, the challenges of AUTH LOGIN.
constexpr std::string_view tUserChallenge = "VXNlcm5hbWU6";
constexpr std::string_view tPasswordChallenge = "UGFzc3dvcmQ6";
// Bytes of a decoded AUTH response: a PLAIN response holds two names and a password.
constexpr std::size_t kAuthResponseMax = 2 * kAddressStringMax + VAccount::kPasswordMax + 2;

// The most lines an AUTH exchange sends after its command (LOGIN: the name and the password).
constexpr int kAuthLinesMasked = 2;

bool IsBase64Character(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

// Strict base64: whole groups of four, padding only at the end. "=" alone is the empty
// response of RFC 4954. None when the text is not base64.
std::optional<std::string> DecodeStrictBase64(std::string_view text) {
  if (text == "=") {
    return std::string();
  }
  if (text.empty() || text.size() % 4 != 0) {
    return std::nullopt;
  }
  std::size_t padding = 0;
  while (padding < 2 && text[text.size() - 1 - padding] == '=') {
    ++padding;
  }
  for (std::size_t i = 0; i < text.size() - padding; ++i) {
    if (!IsBase64Character(text[i])) {
      return std::nullopt;
    }
  }
  std::string decoded;
  DecodeBase64(text, decoded);
  return decoded;
}

}  // namespace

bool VSMTPInput::authOffered() const {
  return submission_ && isTLSActive() && !session_.authenticated;
}

void VSMTPInput::resetAfterTLS() {
  resetTransaction();
  // The client greets again under TLS before its first MAIL.
  session_.helloGiven = false;
  session_.extendedService = false;
  session_.heloName.clear();
  session_.fromHostComment.clear();
  remoteHostName_ = remoteAddress_.literal();
  switchStatus(kReady);
}

void VSMTPInput::doStartTLS() {
  if (!restOfResponse().empty()) {
    sendResponse(501, std::nullopt, "STARTTLS takes no parameters");
    return;
  }
  if (isTLSActive()) {
    sendResponse(503, std::nullopt, "TLS is already active");
    return;
  }
  if (!VTLSContext::ServerReady()) {
    sendResponse(454, std::nullopt, "TLS not available");
    return;
  }
  sendResponse(220, std::nullopt, "Ready to start TLS");
  if (status_ == kEnding) {
    return;
  }
  if (!startTLS()) {
    switchStatus(kEnding);  // logged; the connection is closed
    return;
  }
  resetAfterTLS();
}

void VSMTPInput::doAuth() {
  const auto attemptStarted = std::chrono::steady_clock::now();
  // Until the exchange ends in a verdict, the next lines may be base64 credentials of a
  // client that did not wait for the answer (AUTH not offered, or refused): never logged.
  session_.authLinesToMask = kAuthLinesMasked;
  if (!submission_) {
    sendResponse(500, std::nullopt, tUnknownPrompt);  // port 25 knows no AUTH, as before
    return;
  }
  if (!isTLSActive()) {
    sendResponse(530, std::nullopt, "Must issue a STARTTLS command first");
    return;
  }
  if (session_.authenticated) {
    sendResponse(503, std::nullopt, "already authenticated");
    return;
  }
  if (status_ == kInTransaction) {
    sendResponse(503, std::nullopt, "AUTH is not allowed during a mail transaction");
    return;
  }
  std::string mechanism;
  readStringFromResponse(mechanism);
  // The initial response may be longer than a word the scanner keeps.
  scanSpaces();
  std::string initial(restOfResponse());
  while (!initial.empty() && (initial.back() == ' ' || initial.back() == '\t')) {
    initial.pop_back();
  }
  std::string user;
  std::string password;
  if (EqualStringsNoCase(mechanism, "PLAIN")) {
    // authorization identity NUL authentication identity NUL password
    std::optional<std::string> response =
        initial.empty() ? readAuthResponse("") : DecodeStrictBase64(initial);
    if (!response) {
      if (!initial.empty()) {
        sendResponse(501, std::nullopt, "malformed AUTH response");
      }
      return;
    }
    const std::size_t first = response->find('\0');
    const std::size_t second =
        first == std::string::npos ? std::string::npos : response->find('\0', first + 1);
    if (second == std::string::npos) {
      sendResponse(501, std::nullopt, "malformed AUTH response");
      return;
    }
    const std::string authorization = response->substr(0, first);
    user = response->substr(first + 1, second - first - 1);
    password = response->substr(second + 1);
    // Acting for someone else is not something an account may do here.
    if (!authorization.empty() && authorization != user) {
      user.clear();
    }
  } else if (EqualStringsNoCase(mechanism, "LOGIN")) {
    std::optional<std::string> name =
        initial.empty() ? readAuthResponse(tUserChallenge) : DecodeStrictBase64(initial);
    if (!name) {
      if (!initial.empty()) {
        sendResponse(501, std::nullopt, "malformed AUTH response");
      }
      return;
    }
    std::optional<std::string> secret = readAuthResponse(tPasswordChallenge);
    if (!secret) {
      return;
    }
    user = std::move(*name);
    password = std::move(*secret);
  } else {
    sendResponse(504, std::nullopt, "unrecognized authentication mechanism");
    return;
  }
  session_.authMechanism = EqualStringsNoCase(mechanism, "PLAIN") ? "PLAIN" : "LOGIN";
  checkLogin(user, password, attemptStarted);
}

std::optional<std::string> VSMTPInput::readAuthResponse(std::string_view challenge) {
  sendResponse(334, std::nullopt, challenge);
  if (status_ == kEnding) {
    return std::nullopt;
  }
  markNextLineSensitive(0);
  if (!readCommandLine()) {
    switchStatus(kEnding);
    return std::nullopt;
  }
  const std::string_view line = responseLine();
  if (line == "*") {
    sendResponse(501, std::nullopt, "authentication cancelled");
    return std::nullopt;
  }
  std::optional<std::string> decoded =
      line.size() <= 4 * (kAuthResponseMax / 3 + 1) ? DecodeStrictBase64(line) : std::nullopt;
  if (!decoded) {
    sendResponse(501, std::nullopt, "malformed AUTH response");
  }
  return decoded;
}

void VSMTPInput::checkLogin(const std::string& user, const std::string& password,
                            std::chrono::steady_clock::time_point attemptStarted) {
  // The exchange is over: what follows are commands again.
  session_.authLinesToMask = 0;
  VResult<VAccountHandle> account =
      VLogin::Check({.user = user,
                     .password = password,
                     .client = remoteAddress_,
                     .localAddress = &localAddress_,
                     .protocol = VMetricProtocol::kSMTP,
                     .protocolName = "SMTP",
                     .stopRequested = [this] { return abortRequested(); }});
  if (!account.ok()) {
    log(kLogProblems, "AUTH of '%s' refused: %s", user, account.status().text());
    VMetrics::CountRefusedLogin(VMetricProtocol::kSMTP);
    // The same answer after the same delay, whatever the reason, as for POP3 and IMAP.
    VLoginFailure::WaitUntilDue(attemptStarted, VLoginFailure::Delay(),
                                [this] { return abortRequested(); });
    sendResponse(535, std::nullopt, "authentication credentials invalid");
    return;
  }
  rememberOwnAddresses(*account.value());
  session_.authenticated = true;
  session_.authenticatedUser = user;
  log(kLogMajor, "user '%s' authenticated", user);
  sendResponse(235, std::nullopt, "authentication successful");
}
