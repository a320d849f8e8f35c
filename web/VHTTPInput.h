#pragma once
// VHTTPInput: one HTTP/1.0 request and its answer on one connection (no keep-alive). Reads
// the request (a request line of at most 8 KB, a header block of at most kRequestMax bytes,
// a POST body of at most kBodyMax bytes, each refused with its own status and then closed),
// builds the response from the session class's site (VHTTPAdminInput, VHTTPUserInput), puts
// the header in front and sends it; a page producer may ask to send more pieces after the
// first, for at most the stream time limit.
//
// GET and HEAD read pages; POST sends a form. Other methods never reach a page: the known
// ones of HTTP get 405 with "Allow:", the rest 501.
//
// It is also the VWebStream that page producers read their form fields from: the fields the
// site decided to hand on (formFields_), which are never simply the query of any request.
//
// Threads: one stream thread of the HTTP module's dispatcher; nothing is shared between
// sessions except the page producers, which guard their own state.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/VStream.h"
#include "web/VHTTPRequest.h"
#include "web/VTemplate.h"
#include "web/VWebStream.h"

class VPrefixCaller;
class VWebProcessor;

class VHTTPInput : public VStream, public VWebStream {
 public:
  // A header block that grows past this without ending is answered 431.
  static constexpr std::size_t kRequestMax = 64 * 1024;
  // A form body longer than this is answered 413 without reading it.
  static constexpr std::size_t kBodyMax = 1024 * 1024;
  static constexpr int kDefaultReadTimeOut = 30;
  // Seconds a connection may stay silent before its first byte.
  static constexpr int kDefaultIdleTimeOut = 5;
  // Seconds a page sent in pieces (a followed log view) may go on.
  static constexpr int kDefaultStreamTimeLimit = 600;
  static constexpr int kWriteTimeOut = 120;
  static constexpr std::size_t kDocumentNameMax = 255;
  // Sent after the last piece of a page produced in pieces.
  static constexpr std::string_view tContinuationEnd = "</PRE></FORM></BODY></HTML>";

  // The HTTP module's "RequestTimeOut", "IdleTimeOut" and "StreamTimeLimit" (seconds).
  static void SetReadTimeOut(int seconds) { readTimeOut_.store(seconds); }
  static void SetIdleTimeOut(int seconds) { idleTimeOut_.store(seconds); }
  static void SetStreamTimeLimit(int seconds) { streamTimeLimit_.store(seconds); }

  // VWebStream
  void setContinue() override { continueRequested_ = true; }
  std::optional<std::string> getParameterText(std::size_t size, std::string_view key,
                                              int index) const override;
  std::optional<VTemplate> loadWebFile(std::string_view fileName,
                                       std::optional<std::string_view> suffix,
                                       std::optional<std::string_view> subFolder) override;
  bool loginHasAccess(std::string_view code) const override;
  // The access codes of the login (empty without one): read once for a page that asks about
  // several rights, as every rights check reads the rights file.
  std::vector<std::string> loginAccessCodes() const;
  std::string loginName() const override { return loginName_; }

 protected:
  // The folder the session's files come from.
  virtual std::string directoryName() const = 0;
  // Produces the response for documentName_ into response_ (left empty: no such document).
  virtual void retrieveFromSite() = 0;

  void setBufferSizes() override;
  void processInput() override;
  void cleanup() override;
  // On an HTTPS port a client that sends nothing is let go after the idle time-out too.
  int serverHandshakeTimeOut() const override;

  // A file of the session's folder named in a request: refused (no response) when the name
  // could reach outside the folder; the empty name is "default.html".
  void retrieveStaticFile(std::string_view name);
  // Whether the request's credentials open an account holding `accessRight` (any account
  // for the empty right: the user port's own page); when not, the
  // response is the 401 page. Every 401 is sent when the login delay has passed since the
  // request began, so its timing tells nothing about why it was refused.
  bool checkAccessCode(std::string_view accessRight);
  // Whether the request's credentials (false without any) open an account holding `accessRight`;
  // then the login is this request's. Answers nothing: the caller decides what a refusal means.
  // `passwordRefused` says whether the name and password were wrong.
  bool credentialsGrant(std::string_view accessRight, bool& passwordRefused);
  // Answers 401 "Denied" with the page Denied.html.
  void denyRequest();
  // Answers 403 with the page Denied.html: the login is known, but this request may not do
  // what it asks.
  void forbidRequest(std::string_view reason);
  // Whether "RequireTLSForLogin" refuses a login on this connection (no TLS, not loopback).
  bool loginNeedsTLS() const;
  // Whether the user port's own page refuses a login on this connection: no TLS, not
  // loopback, and "AllowUserLoginWithoutTLS" not set.
  bool userLoginNeedsTLS() const;
  // Answers 405 naming the methods the document takes.
  void refuseMethod(std::string_view allowed);
  // For a POST: whether it may change something (the login's form token came with it and no
  // other site sent it). When not, the response is the refusal.
  bool acceptFormPost();
  // The fields the page producer is given: a POST's body, or a GET's query for a page that
  // only reads them.
  void useFormFields(std::string_view fields) { formFields_ = std::string(fields); }
  // A form from the administrator pages; false on the user port.
  virtual bool takesForms() const { return false; }
  // Whether a POST to `target` (the request target, query included) is read and answered;
  // the others get 405 unread. The site's forms by default.
  virtual bool takesPost(std::string_view /*target*/) const { return takesForms(); }
  // Adds what every HTML page of the site answered with 200 carries (the administrator
  // port's navigation); nothing by default.
  virtual void completePage(VTemplate& /*page*/) {}
  VHTTPMethod method() const { return method_; }
  // The request's "Host:" header as sent (a port may follow the name).
  const std::string& requestHost() const { return request_.host; }
  // The page of `document` from a realm's registry, when a producer is registered for it.
  void retrieveFromRealm(const VPrefixCaller* registry, std::string_view document);
  bool hasParameters() const { return !formFields_.empty(); }
  void setContentType(std::string_view type) { contentType_ = std::string(type); }
  bool isCrossSiteRequest() const;

  std::string documentName_;  // the request target without the query string
  std::string query_;         // after "?"; empty when none
  std::string body_;          // a POST's form fields
  std::string formFields_;    // what the page producer reads; see useFormFields
  std::optional<VTemplate> response_;
  std::string theRealm_;  // named in the authentication challenge
  bool isRealmPage_ = false;
  std::uint16_t resultCode_ = 200;
  std::string resultText_ = "OK";

 private:
  void resetRequest();
  bool isPlainFromAfar() const;  // no TLS, and the peer is not on loopback
  // Reads until the request is complete; false when the session must end without an answer.
  // A request refused for its size leaves its status in resultCode_ (and returns true).
  bool readRequest();
  // Reads a POST's body after the header; false as readRequest.
  bool readBody(std::chrono::steady_clock::time_point deadline);
  // Sets a refusal answer that no page makes: the status and a line of text.
  void setPlainAnswer(std::uint16_t code, std::string_view text);
  // After a refusal the client may still be sending: the answer is followed by a close
  // that lets it read the answer instead of a reset.
  void closeGently();
  void retrieveData();
  std::string responseHeader() const;
  // Sends the response and any further pieces; false when a write failed.
  bool sendResponse();

  static std::atomic<int> readTimeOut_;
  static std::atomic<int> idleTimeOut_;
  static std::atomic<int> streamTimeLimit_;

  std::string input_;  // the raw request
  VHTTPRequest request_;
  std::chrono::steady_clock::time_point started_;  // when the session began to read
  VHTTPMethod method_ = VHTTPMethod::kGet;
  std::string contentType_;
  std::string allow_;         // the "Allow:" header of a 405
  bool sizeRefused_ = false;  // answered 413, 414 or 431: nothing else is done
  bool dropBody_ = false;     // HEAD
  bool continueRequested_ = false;
  VWebProcessor* continueObject_ = nullptr;  // not owned; a registered page producer
  std::uint32_t continueData_ = 0;
  std::string loginName_;  // the account whose credentials opened this request's realm
};
