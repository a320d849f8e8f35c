#pragma once
// VHTTPInput: one HTTP/1.0 request and its answer on one connection (no keep-alive). Reads
// the request (at most kRequestMax bytes, with a read time-out), builds the response from
// the session class's site (VHTTPAdminInput, VHTTPUserInput), puts the header in front and
// sends it; a page producer may ask to send more pieces after the first.
//
// It is also the VWebStream that page producers read their form fields from.
//
// Threads: one stream thread of the HTTP module's dispatcher; nothing is shared between
// sessions except the page producers, which guard their own state.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/VWebStream.h"
#include "net/VStream.h"
#include "net/VTemplate.h"
#include "web/VHTTPRequest.h"

class VPrefixCaller;
class VWebProcessor;

class VHTTPInput : public VStream, public VWebStream {
 public:
  // A request that grows past this without ending is dropped: the connection is closed.
  static constexpr std::size_t kRequestMax = 64 * 1024;
  static constexpr int kDefaultReadTimeOut = 30;
  static constexpr int kWriteTimeOut = 120;
  static constexpr std::size_t kDocumentNameMax = 255;
  // Sent after the last piece of a page produced in pieces.
  static constexpr std::string_view tContinuationEnd = "</PRE></FORM></BODY></HTML>";

  // Seconds a request may take to arrive; tests shorten it.
  static void SetReadTimeOut(int seconds) { readTimeOut_.store(seconds); }

  // VWebStream
  void setContinue() override { continueRequested_ = true; }
  std::optional<std::string> getParameterText(std::size_t size, std::string_view key,
                                              int index) const override;
  std::optional<VTemplate> loadWebFile(std::string_view fileName,
                                       std::optional<std::string_view> suffix,
                                       std::optional<std::string_view> subFolder) override;
  bool loginHasAccess(std::string_view code) const override;
  std::string loginName() const override { return loginName_; }

 protected:
  // The folder the session's files come from.
  virtual std::string directoryName() const = 0;
  // Produces the response for documentName_ into response_ (left empty: no such document).
  virtual void retrieveFromSite() = 0;

  void setBufferSizes() override;
  void processInput() override;
  void cleanup() override;

  // A file of the session's folder named in a request: refused (no response) when the name
  // could reach outside the folder; the empty name is "default.html".
  void retrieveStaticFile(std::string_view name);
  // Whether the request's credentials open an account holding `accessRight`; when not, the
  // response is the 401 page (a refused password is answered after the login delay).
  bool checkAccessCode(std::string_view accessRight);
  // Answers 401 "Denied" with the page Denied.html.
  void denyRequest();
  // The page of `document` from a realm's registry, when a producer is registered for it.
  void retrieveFromRealm(const VPrefixCaller* registry, std::string_view document);
  bool hasParameters() const { return !query_.empty(); }
  void setContentType(std::string_view type) { contentType_ = std::string(type); }
  bool isCrossSiteRequest() const;

  std::string documentName_;  // the request target without the query string
  std::string query_;         // after "?"; empty when none
  std::optional<VTemplate> response_;
  std::string theRealm_;  // named in the authentication challenge
  bool isRealmPage_ = false;
  std::uint16_t resultCode_ = 200;
  std::string resultText_ = "OK";

 private:
  void resetRequest();
  // Reads until the request is complete; false when the session must end without an answer.
  bool readRequest();
  void retrieveData();
  std::string responseHeader() const;
  // Sends the response and any further pieces; false when a write failed.
  bool sendResponse();

  static std::atomic<int> readTimeOut_;

  std::string input_;  // the raw request
  VHTTPRequest request_;
  std::string contentType_;
  bool dropBody_ = false;  // HEAD and unknown methods
  bool continueRequested_ = false;
  VWebProcessor* continueObject_ = nullptr;  // not owned; a registered page producer
  std::uint32_t continueData_ = 0;
  std::string loginName_;  // the account whose credentials opened this request's realm
};
