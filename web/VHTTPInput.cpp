#include "web/VHTTPInput.h"

#include <algorithm>

#include "core/VFiles.h"
#include "core/VLoginFailure.h"
#include "core/VServer.h"
#include "core/VUtilities_Text.h"
#include "queue/VRFC822.h"
#include "web/VFormToken.h"
#include "web/VPrefixCaller.h"
#include "web/VWebProcessor.h"

std::atomic<int> VHTTPInput::readTimeOut_{VHTTPInput::kDefaultReadTimeOut};
std::atomic<int> VHTTPInput::idleTimeOut_{VHTTPInput::kDefaultIdleTimeOut};
std::atomic<int> VHTTPInput::streamTimeLimit_{VHTTPInput::kDefaultStreamTimeLimit};

namespace {

constexpr std::size_t kReadChunk = 4096;  // the buffer of the base class
constexpr std::size_t kMethodShown = 10;  // bytes of an unknown method in the log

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
  body_.clear();
  formFields_.clear();
  response_.reset();
  theRealm_.clear();
  loginName_.clear();
  isRealmPage_ = false;
  resultCode_ = 200;
  resultText_ = "OK";
  contentType_.clear();
  allow_.clear();
  method_ = VHTTPMethod::kGet;
  sizeRefused_ = false;
  dropBody_ = false;
  continueRequested_ = false;
  continueObject_ = nullptr;
  continueData_ = 0;
}

void VHTTPInput::processInput() {
  resetRequest();
  started_ = std::chrono::steady_clock::now();
  switchStatus(1);
  if (!readRequest()) {
    log(kLogLowLevel, "Aborting connection");
    return;
  }
  if (sizeRefused_) {
    switchStatus(3);
    request_.hasVersion = true;  // the status line is the answer
    if (sendResponse()) {
      closeGently();
    }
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
    return;
  }
  if (resultCode_ == 405 || resultCode_ == 501) {
    closeGently();  // a refused method may have come with a body
  }
}

void VHTTPInput::setPlainAnswer(std::uint16_t code, std::string_view text) {
  resultCode_ = code;
  resultText_ = std::string(text);
  contentType_ = "text/plain";
  response_ = VTemplate(std::to_string(code) + " " + std::string(text) + "\r\n");
  sizeRefused_ = code == 400 || code == 413 || code == 414 || code == 431;
}

void VHTTPInput::retrieveData() {
  const std::string_view bytes = input_;
  const std::string_view methodText = bytes.substr(0, kMethodShown);
  switch (method_) {
    case VHTTPMethod::kGet:
      break;
    case VHTTPMethod::kHead:
      dropBody_ = true;
      break;
    case VHTTPMethod::kPost:
      if (!takesPost(request_.target(bytes))) {
        refuseMethod("GET, HEAD");
        return;
      }
      break;
    case VHTTPMethod::kKnown:
      // Mail programs probe with PROPFIND and OPTIONS (contacts, calendars): an ordinary
      // request, not a failure of the server. "Allow" names what this resource takes.
      log(kLogLowLevel, "Method not allowed: %p", VLogBytes{methodText.data(), methodText.size()});
      refuseMethod(takesPost(request_.target(bytes)) ? "GET, HEAD, POST" : "GET, HEAD");
      return;
    case VHTTPMethod::kUnknown:
      // Never a page: a method nobody knows must not run one as if it were GET.
      log(kLogProblems, "Unknown Method: %p", VLogBytes{methodText.data(), methodText.size()});
      setPlainAnswer(501, "Not Implemented");
      return;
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
  if (resultCode_ == 401) {
    // Measured from the start of the request: whatever was refused, and however quickly
    // that was found, the answer comes at the same time.
    VLoginFailure::WaitUntilDue(started_, VLoginFailure::Delay(),
                                [this] { return abortRequested(); });
  }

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
    // The forms of a realm page carry the login's token ("^%"); nobody else's page has one.
    std::optional<std::string> token;
    if (!loginName_.empty()) {
      token = VFormToken::ForLogin(loginName_);
    }
    response_->substituteText(token.value_or(std::string()), '%');
    if (resultCode_ == 200) {
      completePage(*response_);
    }
  }
}

void VHTTPInput::refuseMethod(std::string_view allowed) {
  setPlainAnswer(405, "Method Not Allowed");
  allow_ = std::string(allowed);
}

std::string VHTTPInput::responseHeader() const {
  std::string header = "HTTP/1.0 " + std::to_string(resultCode_) + " " + resultText_ + "\r\n";
  if (resultCode_ == 401) {
    header += "WWW-Authenticate: Basic realm=\"" + theRealm_ + "\"\r\n";
  }
  if (!allow_.empty()) {
    header += "Allow: " + allow_ + "\r\n";
  }
  if (continueObject_ == nullptr) {
    header += "Content-Length: " + std::to_string(response_->size()) + "\r\n";
  }
  if (!contentType_.empty()) {
    header += "Content-Type: " + contentType_ + "\r\n";
  }
  // Pages are never framed, sniffed or leaked through a Referer to another site; realm pages
  // hold settings and must not stay in a cache. "same-origin" rather than "no-referrer": with
  // the latter a browser sends "Origin: null" with the pages' own forms, which would look
  // like a form from another site.
  header +=
      "X-Content-Type-Options: nosniff\r\n"
      "X-Frame-Options: DENY\r\n"
      "Referrer-Policy: same-origin\r\n"
      "Content-Security-Policy: default-src 'self'\r\n";
  if (isRealmPage_ || resultCode_ == 401 || resultCode_ == 403) {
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
  const auto streamEnd = started_ + std::chrono::seconds(streamTimeLimit_.load());
  while (continueObject_ != nullptr && !abortRequested()) {
    if (std::chrono::steady_clock::now() >= streamEnd) {
      log(kLogLowLevel, "page sent for %d seconds: ended", streamTimeLimit_.load());
      return writeData(tContinuationEnd, kWriteTimeOut);
    }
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
  if (!IsRegularFile(JoinPath(directoryName(), name))) {
    // A name the client chose (a browser's favicon.ico): its absence is no fault of ours.
    log(kLogLowLevel, "no file '%s'", name);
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
  return QueryField(formFields_, key, index, size);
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
