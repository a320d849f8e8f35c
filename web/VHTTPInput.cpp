#include "web/VHTTPInput.h"

#include <algorithm>
#include <chrono>

#include "accounts/VAccount.h"
#include "accounts/VDomain.h"
#include "core/VFiles.h"
#include "core/VLoginFailure.h"
#include "core/VMetrics.h"
#include "core/VPrefixCaller.h"
#include "core/VServer.h"
#include "core/VUtilities_Address.h"
#include "core/VUtilities_Text.h"
#include "core/VWebProcessor.h"
#include "net/VTCP.h"
#include "queue/VRFC822.h"

std::atomic<int> VHTTPInput::readTimeOut_{VHTTPInput::kDefaultReadTimeOut};

namespace {

constexpr std::size_t kReadChunk = 4096;
constexpr std::size_t kCredentialsMax = 256;  // decoded "name:password"
constexpr std::size_t kMethodShown = 10;      // bytes of an unknown method in the log

bool EndsWithNoCase(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() &&
         EqualStringsNoCase(text.substr(text.size() - suffix.size()), suffix);
}

std::string ContentTypeOf(std::string_view document) {
  if (document.empty() || document.back() == '/' || EndsWithNoCase(document, ".html")) {
    return "text/html";
  }
  if (EndsWithNoCase(document, "gif")) {
    return "image/gif";
  }
  // The stylesheet and icons of the pages: with "nosniff" a browser uses them only when
  // their type is named.
  if (EndsWithNoCase(document, ".css")) {
    return "text/css";
  }
  if (EndsWithNoCase(document, ".png")) {
    return "image/png";
  }
  return {};
}

// Whether a file name from a request may become part of a path: nothing that leaves the
// folder, names a hidden file or ends the name early.
bool IsServableFileName(std::string_view name) {
  return !name.empty() && name.front() != '.' && name.find_first_of("/\\") == std::string::npos &&
         name.find('\0') == std::string::npos && name.find("..") == std::string::npos;
}

std::string_view LastPathComponent(std::string_view name) {
  const std::size_t slash = name.find_last_of('/');
  return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

}  // namespace

void VHTTPInput::setBufferSizes() {
  // The line reader is not used: requests are parsed from input_.
  readBufferSize_ = kReadChunk;
  respBufferSize_ = 10;
}

void VHTTPInput::cleanup() {
  response_.reset();
  input_.clear();
  input_.shrink_to_fit();
}

void VHTTPInput::resetRequest() {
  input_.clear();
  request_ = VHTTPRequest();
  documentName_.clear();
  query_.clear();
  response_.reset();
  theRealm_.clear();
  loginName_.clear();
  isRealmPage_ = false;
  resultCode_ = 200;
  resultText_ = "OK";
  contentType_.clear();
  dropBody_ = false;
  continueRequested_ = false;
  continueObject_ = nullptr;
  continueData_ = 0;
}

void VHTTPInput::processInput() {
  resetRequest();
  switchStatus(1);
  if (!readRequest()) {
    log(kLogLowLevel, "Aborting connection");
    return;
  }
  const std::string forLog = RequestForLog(std::string_view(input_).substr(0, request_.nextLine));
  log(kLogLowLevel, "Request Received: %p", VLogBytes{forLog.data(), forLog.size()});
  switchStatus(2);
  if (!request_.hasTarget()) {
    log(kLogProblems, "No command: %p", VLogBytes{forLog.data(), forLog.size()});
    return;
  }
  retrieveData();
  if (!response_) {
    log(kLogLowLevel, "Retrieved nothing");
    return;
  }
  log(kLogLowLevel, "Retrieved %d bytes", static_cast<std::int64_t>(response_->size()));
  switchStatus(3);
  if (!sendResponse()) {
    log(kLogLowLevel, "Aborting connection");
  }
}

bool VHTTPInput::readRequest() {
  // The time-out bounds the whole request, not each read: a client that trickles its header
  // a byte at a time would otherwise hold a channel for as long as it likes.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(readTimeOut_.load());
  char chunk[kReadChunk];
  while (!request_.complete) {
    if (input_.size() >= kRequestMax) {
      log(kLogProblems, "request longer than %d bytes: closing", kRequestMax);
      return false;
    }
    const auto left =
        std::chrono::ceil<std::chrono::seconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      log(kLogProblems, "request not complete in %d seconds: closing", readTimeOut_.load());
      return false;
    }
    const std::size_t room = std::min(sizeof chunk, kRequestMax - input_.size());
    const int got = readData(chunk, room, static_cast<int>(left.count()));
    if (got == 0) {
      ParseHTTPRequest(input_, request_, true);  // the peer closed: what arrived is all
      break;
    }
    if (got < 0) {
      return false;
    }
    input_.append(chunk, static_cast<std::size_t>(got));
    ParseHTTPRequest(input_, request_);
  }
  return true;
}

void VHTTPInput::retrieveData() {
  const std::string_view bytes = input_;
  if (!IsGetRequest(bytes)) {
    if (!IsHeadRequest(bytes)) {
      const std::string_view method = bytes.substr(0, kMethodShown);
      log(kLogFailures, "Unknown Method: %p", VLogBytes{method.data(), method.size()});
    }
    dropBody_ = true;
  }
  std::string_view target = request_.target(bytes);
  const std::size_t question = target.find('?');
  if (question != std::string_view::npos) {
    query_ = std::string(target.substr(question + 1));
    target = target.substr(0, question);
  }
  documentName_ = std::string(target.substr(0, kDocumentNameMax));
  contentType_ = ContentTypeOf(documentName_);

  retrieveFromSite();

  const bool isHTML = contentType_ == "text/html";
  if (!response_) {
    if (!isHTML) {
      return;  // the connection is closed without an answer
    }
    resultCode_ = 404;
    resultText_ = "Not found";
    response_ = loadWebFile("Error.html", std::nullopt, std::nullopt);
    if (!response_) {
      return;
    }
  }
  if (isHTML) {
    response_->substituteText(EscapeHTML(ServerDomainName), '$');
  }
}

std::string VHTTPInput::responseHeader() const {
  std::string header = "HTTP/1.0 " + std::to_string(resultCode_) + " " + resultText_ + "\r\n";
  if (resultCode_ == 401) {
    header += "WWW-Authenticate: Basic realm=\"" + theRealm_ + "\"\r\n";
  }
  if (continueObject_ == nullptr) {
    header += "Content-Length: " + std::to_string(response_->size()) + "\r\n";
  }
  if (!contentType_.empty()) {
    header += "Content-Type: " + contentType_ + "\r\n";
  }
  // Pages are never framed, sniffed or leaked through a Referer; realm pages hold settings
  // and must not stay in a cache.
  header +=
      "X-Content-Type-Options: nosniff\r\n"
      "X-Frame-Options: DENY\r\n"
      "Referrer-Policy: no-referrer\r\n"
      "Content-Security-Policy: default-src 'self'\r\n";
  if (isRealmPage_ || resultCode_ == 401) {
    header += "Cache-Control: no-store\r\n";
  }
  header += std::string("Server: Zelmora/") + serverVersShort + "\r\n\r\n";
  return header;
}

bool VHTTPInput::sendResponse() {
  if (request_.hasVersion) {
    const std::string header = responseHeader();
    log(kLogLowLevel, "Header: %p", VLogBytes{header.data(), header.size()});
    if (!writeData(header, kWriteTimeOut)) {
      return false;
    }
  }
  if (dropBody_) {
    return true;
  }
  if (!writeData(response_->bytes(), kWriteTimeOut)) {
    return false;
  }
  response_.reset();
  while (continueObject_ != nullptr && !abortRequested()) {
    switchStatus(4);
    std::optional<VTemplate> next =
        continueObject_->webSettings(hasParameters(), *this, documentName_, &continueData_);
    switchStatus(3);
    if (!next) {
      return writeData(tContinuationEnd, kWriteTimeOut);
    }
    if (!writeData(next->bytes(), kWriteTimeOut)) {
      return false;
    }
  }
  return true;
}

void VHTTPInput::retrieveStaticFile(std::string_view name) {
  if (name.empty()) {
    name = "default.html";
  }
  if (!IsServableFileName(name)) {
    log(kLogProblems, "refused file name '%s'", name);
    return;
  }
  response_ = loadWebFile(name, std::nullopt, std::nullopt);
}

std::optional<VTemplate> VHTTPInput::loadWebFile(std::string_view fileName,
                                                 std::optional<std::string_view> suffix,
                                                 std::optional<std::string_view> subFolder) {
  std::string folder = directoryName();
  if (subFolder) {
    folder = JoinPath(folder, *subFolder);
  }
  std::string name(LastPathComponent(fileName));
  if (suffix) {
    name.append(".").append(*suffix);
  }
  const std::string path = JoinPath(folder, name);
  if (!IsRegularFile(path)) {
    log(kLogFailures, "file '%s' does not exist", path);
    return std::nullopt;
  }
  std::optional<std::string> bytes = ReadWholeFile(path);
  if (!bytes) {
    log(kLogProblems, "failed to read file '%s'", path);
    return std::nullopt;
  }
  return VTemplate(std::move(*bytes));
}

std::optional<std::string> VHTTPInput::getParameterText(std::size_t size, std::string_view key,
                                                        int index) const {
  return QueryField(query_, key, index, size);
}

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
  const auto attemptStarted = std::chrono::steady_clock::now();
  std::string credentials;
  DecodeBase64(request_.authorization, credentials);
  credentials.resize(std::min(credentials.size(), kCredentialsMax));
  const std::size_t colon = credentials.find(':');
  bool granted = false;
  bool passwordRefused = true;
  if (colon != std::string::npos) {
    const std::string name = credentials.substr(0, colon);
    const std::string_view password = std::string_view(credentials).substr(colon + 1);
    VResult<VAccountHandle> opened = VDomain::OpenAccount(name, &localAddress_);
    // A disabled login is refused here too: the switch applies to every way in.
    if (opened.ok() && opened.value()->checkPassword(password, 0, std::nullopt,
                                                     VAccount::LoginSwitches::kAlways)) {
      passwordRefused = false;
      granted = opened.value()->hasAccess(accessRight);
      if (granted) {
        loginName_ = name;
        log(kLogLowLevel, "User '%s': access granted", name);
      } else {
        log(kLogProblems, "User '%s' has no access right", name);
      }
    } else {
      // The password itself never goes to the log, at any level.
      log(kLogProblems, "User '%s': password '%s' is incorrect", name, "***");
    }
  }
  std::fill(credentials.begin(), credentials.end(), '\0');
  if (granted) {
    return true;
  }
  if (passwordRefused) {
    VMetrics::CountRefusedLogin(VMetricProtocol::kHTTP);
    VLoginFailure::WaitUntilDue(attemptStarted, VLoginFailure::Delay(),
                                [this] { return abortRequested(); });
  }
  denyRequest();
  return false;
}

void VHTTPInput::retrieveFromRealm(const VPrefixCaller* registry, std::string_view document) {
  if (registry == nullptr) {
    return;
  }
  std::string name(document);
  if (name.size() > 6 && name.back() != '/') {
    name.resize(name.size() - 5);  // ".html"
  }
  VWebProcessor* producer = registry->findObjectForString(name);
  if (producer == nullptr) {
    return;
  }
  isRealmPage_ = true;
  response_ = producer->webSettings(hasParameters(), *this, name, nullptr);
  if (continueRequested_ && response_) {
    continueObject_ = producer;
    documentName_ = name;
  }
}

bool VHTTPInput::isCrossSiteRequest() const {
  const std::string local = IPAddressToDottedString(localAddress_) + ":" +
                            std::to_string(GetSocketPortNumber(ioSocket()));
  return IsCrossSiteRequest(request_, local);
}

bool VHTTPInput::loginHasAccess(std::string_view code) const {
  if (loginName_.empty()) {
    return false;
  }
  VResult<VAccountHandle> account = VDomain::OpenAccount(loginName_, &localAddress_);
  return account.ok() && account.value()->hasAccess(code);
}
