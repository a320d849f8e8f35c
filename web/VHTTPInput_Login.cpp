// Who may have a realm page: the credentials and the access right, the refusals (401 and
// 403), "RequireTLSForLogin", and the checks of a form sent by POST.

#include "web/VHTTPInput.h"

#include <algorithm>

#include "accounts/VAccount.h"
#include "accounts/VDomain.h"
#include "accounts/VLogin.h"
#include "core/VMetrics.h"
#include "core/VUtilities_Address.h"
#include "core/VUtilities_Text.h"
#include "net/VTCP.h"
#include "queue/VRFC822.h"
#include "web/VFormToken.h"
#include "web/VHTTP.h"

namespace {

constexpr std::size_t kCredentialsMax = 256;  // decoded "name:password"

}  // namespace

void VHTTPInput::denyRequest() {
  resultCode_ = 401;
  resultText_ = "Denied";
  response_ = loadWebFile("Denied.html", std::nullopt, std::nullopt);
}

bool VHTTPInput::checkAccessCode(std::string_view accessRight) {
  if (request_.authorization.empty()) {
    resultCode_ = 401;
    resultText_ = "Unauthorized";
    response_ = loadWebFile("Unauthorized.html", std::nullopt, std::nullopt);
    return false;
  }
  bool passwordRefused = true;
  if (credentialsGrant(accessRight, passwordRefused)) {
    return true;
  }
  if (passwordRefused) {
    VMetrics::CountRefusedLogin(VMetricProtocol::kHTTP);
  }
  denyRequest();  // answered after the login delay, as every 401
  return false;
}

bool VHTTPInput::credentialsGrant(std::string_view accessRight, bool& passwordRefused) {
  passwordRefused = false;
  if (request_.authorization.empty()) {
    return false;
  }
  std::string credentials;
  DecodeBase64(request_.authorization, credentials);
  credentials.resize(std::min(credentials.size(), kCredentialsMax));
  const std::size_t colon = credentials.find(':');
  bool granted = false;
  passwordRefused = true;
  if (colon != std::string::npos) {
    const std::string name = credentials.substr(0, colon);
    const std::string_view password = std::string_view(credentials).substr(colon + 1);
    // A disabled login is refused here too: the switch applies to every way in.
    VResult<VAccountHandle> opened =
        VLogin::Check({.user = name,
                       .password = password,
                       .client = remoteAddress_,
                       .localAddress = &localAddress_,
                       .protocol = VMetricProtocol::kHTTP,
                       .webRequest = true,
                       .stopRequested = [this] { return abortRequested(); }});
    if (opened.ok()) {
      passwordRefused = false;
      granted = accessRight.empty() || opened.value()->hasAccess(accessRight);
      if (granted) {
        loginName_ = name;
        log(kLogLowLevel, "User '%s': access granted", name);
      } else {
        log(kLogProblems, "User '%s' has no access right", name);
      }
    } else if (opened.status().text() == VLogin::tIncorrectPassword) {
      // The password itself never goes to the log, at any level.
      log(kLogProblems, "User '%s': password '%s' is incorrect", name, "***");
    } else {
      log(kLogProblems, "User '%s': %s", name, opened.status().text());
    }
  }
  std::fill(credentials.begin(), credentials.end(), '\0');
  return granted;
}

void VHTTPInput::forbidRequest(std::string_view reason) {
  log(kLogProblems, "request refused: %s", reason);
  resultCode_ = 403;
  resultText_ = "Forbidden";
  response_ = loadWebFile("Denied.html", std::nullopt, std::nullopt);
}

bool VHTTPInput::isPlainFromAfar() const {
  // The whole 127/8 block and ::1 never leave this machine: nobody can listen in on them.
  return !isTLSActive() && !remoteAddress().isLoopback();
}

bool VHTTPInput::loginNeedsTLS() const {
  const auto* http = dynamic_cast<const VHTTP*>(module());
  return http != nullptr && http->requireTLSForLogin() && isPlainFromAfar();
}

bool VHTTPInput::userLoginNeedsTLS() const {
  const auto* http = dynamic_cast<const VHTTP*>(module());
  return (http == nullptr || !http->allowUserLoginWithoutTLS()) && isPlainFromAfar();
}

bool VHTTPInput::acceptFormPost() {
  if (isCrossSiteRequest()) {
    forbidRequest("a form sent from another site");
    return false;
  }
  const std::optional<std::string> token =
      QueryField(body_, VFormToken::tFieldName, 0, VHTTPRequest::kHeaderValueMax);
  if (!token || !VFormToken::Matches(loginName_, *token)) {
    forbidRequest("a form without this login's token");
    return false;
  }
  return true;
}

bool VHTTPInput::isCrossSiteRequest() const {
  const std::string local = localAddress_.withPort(GetSocketPortNumber(ioSocket()));
  return IsCrossSiteRequest(request_, local);
}

bool VHTTPInput::loginHasAccess(std::string_view code) const {
  return VAccount::CodesGrant(loginAccessCodes(), code);
}

std::vector<std::string> VHTTPInput::loginAccessCodes() const {
  if (loginName_.empty()) {
    return {};
  }
  VResult<VAccountHandle> account = VDomain::OpenAccount(loginName_, &localAddress_);
  return account.ok() ? account.value()->accessCodes() : std::vector<std::string>();
}
