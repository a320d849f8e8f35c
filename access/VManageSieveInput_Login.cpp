// "VManageSieveInput (Login)": the capabilities, SASL PLAIN through the account layer, and
// STARTTLS.

#include "access/VManageSieveInput.h"

#include <string>

#include "access/VAccessModule.h"
#include "accounts/VAccount.h"
#include "accounts/VLogin.h"
#include "auth/VSASLPlain.h"
#include "core/VLoginFailure.h"
#include "core/VMetrics.h"
#include "core/VServer.h"
#include "core/VUtilities_Text.h"
#include "mailbox/VSieveCommands.h"
#include "net/VTLSContext.h"

namespace {

// Bytes of a decoded PLAIN response: two names and a password.
constexpr std::size_t kSASLResponseMax = 2 * 255 + VAccount::kPasswordMax + 2;

std::string CapabilityLine(std::string_view name, std::string_view value) {
  return ManageSieveString(name) + " " + ManageSieveString(value) + "\r\n";
}

}  // namespace

// RFC 5804 1.7. SASL offers nothing while a login would be refused for want of TLS.
bool VManageSieveInput::sendCapabilities() {
  std::string lines;
  lines += CapabilityLine("IMPLEMENTATION", std::string(tImplementation) + " " + serverVersShort);
  lines += CapabilityLine("SASL", LoginNeedsTLS(*this) || userAccount_ ? "" : "PLAIN");
  lines += CapabilityLine("SIEVE", SieveExtensionList());
  if (!userAccount_ && !isTLSActive() && VTLSContext::ServerReady()) {
    lines += "\"STARTTLS\"\r\n";
  }
  lines += "\"UNAUTHENTICATE\"\r\n";
  lines += CapabilityLine("VERSION", "1.0");
  return send(lines);
}

// AUTHENTICATE "PLAIN" ["initial response"]: without the initial response the server sends
// an empty challenge and the client answers with a string (or "*" to give up).
void VManageSieveInput::authenticateCommand(const VManageSieveCommand& command) {
  const auto started = std::chrono::steady_clock::now();
  const auto& args = command.arguments;
  if (args.empty() || args.size() > 2 || !args[0].isString ||
      (args.size() == 2 && !args[1].isString)) {
    ++badCommands_;
    sendNo(tWrongArguments);
    return;
  }
  if (LoginNeedsTLS(*this)) {
    sendNo(tLoginNeedsTLS, "ENCRYPT-NEEDED");
    return;
  }
  if (!EqualStringsNoCase(args[0].text, "PLAIN")) {
    ++badCommands_;
    sendNo(tUnsupportedMechanism);
    return;
  }
  std::optional<std::string> response =
      args.size() == 2 ? std::optional<std::string>(args[1].text) : readSASLResponse();
  if (!response) {
    return;
  }
  const std::optional<VSASLPlainCredentials> credentials =
      response->size() <= 4 * (kSASLResponseMax / 3 + 1) ? ReadSASLPlain(*response) : std::nullopt;
  if (!credentials) {
    ++badCommands_;
    sendNo(tMalformedResponse);
    return;
  }
  checkLogin(*credentials, started);
}

std::optional<std::string> VManageSieveInput::readSASLResponse() {
  if (!send("\"\"\r\n")) {
    return std::nullopt;
  }
  std::string line;
  if (readCommand(line, true) != VCommandRead::kRead) {
    ended_ = true;
    return std::nullopt;
  }
  std::string error;
  const std::optional<VManageSieveCommand> parsed = ParseManageSieveCommand("X " + line, error);
  if (!parsed || parsed->arguments.size() != 1 || !parsed->arguments[0].isString) {
    ++badCommands_;
    sendNo(tMalformedResponse);
    return std::nullopt;
  }
  const std::string& text = parsed->arguments[0].text;
  if (text == "*") {
    sendNo(tAuthCancelled);
    return std::nullopt;
  }
  return text;
}

// authorization identity NUL authentication identity NUL password. Every refusal is answered
// alike after the login-failure delay; the password is never logged.
void VManageSieveInput::checkLogin(const VSASLPlainCredentials& credentials,
                                   std::chrono::steady_clock::time_point started) {
  const std::string& authorization = credentials.authorization;
  const std::string& user = credentials.user;
  const std::string& password = credentials.password;
  std::string reason;
  if (!authorization.empty() && authorization != user) {
    // Acting for someone else is not something an account may do here.
    reason = "no right to act for another user";
  } else {
    VResult<VAccountHandle> account =
        VLogin::Check({.user = user,
                       .password = password,
                       .client = remoteAddress_,
                       .localAddress = &localAddress_,
                       .protocol = VMetricProtocol::kSIEVE,
                       .protocolName = "SIEVE",
                       .stopRequested = [this] { return abortRequested(); }});
    if (account.ok()) {
      userAccount_ = std::move(account.value());
      userName_ = user;
      preLogin_.end();
      log(kLogMajor, "user '%s' connected", userName_);
      sendOK(tLoggedIn);
      return;
    }
    reason = account.status().text();
  }
  ++badCommands_;
  log(kLogProblems, "login of '%s' refused: %s", user, reason);
  VMetrics::CountRefusedLogin(VMetricProtocol::kSIEVE);
  VLoginFailure::WaitUntilDue(started, refusedLoginDelay_.value_or(VLoginFailure::Delay()),
                              [this] { return abortRequested(); });
  sendNo(tAuthFailed);
}

// STARTTLS (RFC 5804 2.2): only before login. Input sent behind it in the clear is dropped by
// startTLS; the capabilities are sent again under TLS.
bool VManageSieveInput::startTLSCommand(const VManageSieveCommand& command) {
  if (!command.arguments.empty()) {
    return sendNo(tWrongArguments);
  }
  if (userAccount_) {
    return sendNo(tAlreadyLoggedIn);
  }
  if (isTLSActive()) {
    return sendNo(tTLSAlreadyActive);
  }
  if (!VTLSContext::ServerReady()) {
    return sendNo(tTLSNotAvailable);
  }
  if (!sendOK(tBeginTLS) || !startTLS()) {
    return false;  // logged; the connection is closed
  }
  return sendCapabilities() && sendOK();
}
