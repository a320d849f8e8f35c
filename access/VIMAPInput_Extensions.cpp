// The small extensions of RFC 3501: UNSELECT (RFC 3691), NAMESPACE (RFC 2342), ID (RFC 2971),
// ENABLE (RFC 5161) and AUTHENTICATE PLAIN with an initial response (RFC 4959, RFC 4616).

#include "access/VIMAPInput.h"

#include <algorithm>
#include <chrono>

#include "access/VAccessModule.h"
#include "access/VIMAPSyntax.h"
#include "auth/VSASLPlain.h"
#include "core/VServer.h"
#include "core/VUtilities_Text.h"
#include "queue/VRFC822.h"

namespace {

// RFC 2971 3.3: at most 30 pairs, names of up to 30 bytes, values of up to 1024.
constexpr std::size_t kIDPairsMax = 30;
constexpr std::size_t kIDFieldMax = 30;
constexpr std::size_t kIDValueMax = 1024;

}  // namespace

void VIMAPInput::unselectCommand(VIMAPScanner& scanner) {
  if (!scanner.atEnd()) {
    sendBad(tSyntaxError);
  } else if (checkSelected()) {
    // Like CLOSE, without removing the \Deleted messages.
    closeMailbox();
    sendOK();
  }
}

void VIMAPInput::namespaceCommand(VIMAPScanner& scanner) {
  if (!scanner.atEnd()) {
    sendBad(tSyntaxError);
  } else if (checkLogin() && send(ResponseLine("", -1, "NAMESPACE", tNamespaces))) {
    sendOK();
  }
}

// ID ( "name" "value" ... ) or ID NIL. What the client says about itself is logged; the
// answer names the server and its version, nothing about the system it runs on.
void VIMAPInput::idCommand(VIMAPScanner& scanner) {
  std::string client;
  if (!scanner.checkKey("NIL")) {
    if (!scanner.checkSymbol('(')) {
      sendBad(tSyntaxError);
      return;
    }
    for (std::size_t pairs = 0; !scanner.checkSymbol(')'); ++pairs) {
      const std::optional<std::string> field = scanner.readString();
      std::optional<std::string> value;
      if (field && !scanner.checkKey("NIL")) {
        value = scanner.readString();
        if (!value) {
          sendBad(tSyntaxError);
          return;
        }
      }
      if (!field || field->size() > kIDFieldMax || pairs >= kIDPairsMax ||
          (value && value->size() > kIDValueMax)) {
        sendBad(tSyntaxError);
        return;
      }
      client += (client.empty() ? "" : ", ") + *field + "=" + value.value_or("NIL");
    }
  }
  if (!scanner.atEnd()) {
    sendBad(tSyntaxError);
    return;
  }
  if (!client.empty()) {
    // A literal may carry line ends and other control characters: none reach the log.
    std::replace_if(
        client.begin(), client.end(), [](char c) { return c >= 0 && c < ' '; }, '?');
    log(kLogMajor, "client ID: %s", client.substr(0, kIDValueMax));
  }
  const std::string answer = "(\"name\" " + QuotedString(tServerName) + " \"version\" " +
                             QuotedString(serverVersShort) + ")";
  if (send(ResponseLine("", -1, "ID", answer))) {
    sendOK();
  }
}

// ENABLE names capabilities whose behaviour the client wants; the reply lists the ones
// that took effect. Unknown names are ignored (RFC 5161 3.1).
void VIMAPInput::enableCommand(VIMAPScanner& scanner) {
  if (!checkLogin()) {
    return;
  }
  std::vector<std::string> names;
  while (!scanner.atEnd()) {
    const std::optional<std::string> name = scanner.readAtom();
    if (!name) {
      sendBad(tSyntaxError);
      return;
    }
    names.push_back(UpperCased(*name));
  }
  if (names.empty()) {
    sendBad(tSyntaxError);
    return;
  }
  std::string enabledNow;
  for (const std::string& name : names) {
    if (enableExtension(name)) {
      enabledNow += " " + name;
    }
  }
  if (send("* ENABLED" + enabledNow + "\r\n")) {
    sendOK();
  }
}

bool VIMAPInput::enableExtension(std::string_view name) {
  // RFC 5161: the answer names what this command switched on, not what was on already.
  if (name == "CONDSTORE" && !session_.condStore) {
    session_.condStore = true;
    return true;
  }
  if (name == "QRESYNC" && !session_.qresync) {
    session_.qresync = session_.condStore = true;  // QRESYNC implies CONDSTORE (RFC 7162 3.2.3)
    return true;
  }
  return false;
}

// AUTHENTICATE PLAIN [initial-response]: without one, the client is asked with "+ " and
// answers with a line. The response is "authzid NUL authcid NUL password" in Base64; an
// authorization identity other than the user's own is refused like a wrong password.
void VIMAPInput::authenticateCommand(VIMAPScanner& scanner) {
  const auto attemptStarted = std::chrono::steady_clock::now();
  if (userAccount_) {
    sendBad(tAlreadyLoggedIn);
    return;
  }
  if (LoginNeedsTLS(*this)) {
    sendNo(tPrivacyRequired);
    return;
  }
  const std::optional<std::string> mechanism = scanner.readAtom();
  if (!mechanism) {
    sendBad(tSyntaxError);
    return;
  }
  if (!EqualStringsNoCase(*mechanism, "PLAIN")) {
    sendNo(tUnsupportedMechanism);
    return;
  }
  std::string response;
  if (!scanner.atEnd()) {
    const std::optional<std::string> initial = scanner.readAtom();
    if (!initial || !scanner.atEnd()) {
      sendBad(tSyntaxError);
      return;
    }
    response = *initial == "=" ? std::string() : *initial;  // RFC 4959: "=" is empty
  } else {
    if (!send("+ \r\n")) {
      return;
    }
    markNextLineSensitive(0);
    if (gatherLineBeforeLogin() != VCommandRead::kRead ||
        !readResponse(std::max(readTimeOut(), 1))) {
      session_.ended = true;
      return;
    }
    response = responseLine();
    if (response == "*") {
      sendBad("authentication cancelled");
      return;
    }
  }
  const std::optional<VSASLPlainCredentials> credentials = ReadSASLPlain(response);
  if (!credentials) {
    sendBad(tSyntaxError);
    return;
  }
  const std::string& user = credentials->user;
  const std::string& password = credentials->password;
  if (!credentials->authorization.empty() && credentials->authorization != user) {
    refuseLogin(user, "no right to act for another user", attemptStarted);
    return;
  }
  login(user, password, attemptStarted);
}
