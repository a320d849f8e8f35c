/*
 * Handles the transport side of the ACME client. The directory is fetched once and cached, one
 * nonce is kept between requests, and post signs each request as a flattened JWS and sends it.
 * Each answer becomes a VACMEReply, whose helpers read the problem type, the detail and the
 * resource status. post handles a refused nonce and a CA that has lost the account before
 * returning.
 */
#include "acme/VACMEClient.h"

#include <charconv>

#include "acme/VACMEClient_private.h"
#include "core/VLog.h"
#include "crypto/VJWS.h"
#include "net/VHTTPClient.h"

namespace {

// The CA sends a new nonce with every answer; a refused one is retried this often.
constexpr int kBadNonceRetries = 3;
constexpr const char* tJOSEType = "application/jose+json";
constexpr std::string_view tProblemPrefix = "urn:ietf:params:acme:error:";

// Keeps the raw text and parses it as JSON without exceptions. A body that is not JSON, such as a
// PEM chain, leaves body null so that only text is usable. A missing Location gives an empty
// string and a missing Retry-After gives 0.
VACMEReply MakeReply(VHTTPClientResponse&& response) {
  VACMEReply reply;
  reply.status = response.status;
  reply.location = response.field("location").value_or("");
  reply.retryAfter = ParseRetryAfter(response.field("retry-after").value_or(""));
  reply.text = std::move(response.body);
  reply.body = nlohmann::json::parse(reply.text, nullptr, false);
  if (reply.body.is_discarded())
    reply.body = nullptr;
  return reply;
}

}  // namespace

// Any 4xx or 5xx status counts, whatever the body says.
bool VACMEReply::isProblem() const {
  return status >= 400;
}

std::string VACMEReply::problemType() const {
  if (body.is_object() && body.contains("type") && body["type"].is_string())
    return body["type"].get<std::string>();
  return "";
}

// Example: status 403 with type tProblemPrefix + "unauthorized" and detail "no" gives "HTTP 403
// unauthorized: no". A type outside that prefix is kept whole.
std::string VACMEReply::describe() const {
  std::string line = "HTTP " + std::to_string(status);
  std::string type = problemType();
  if (type.starts_with(tProblemPrefix))
    type.erase(0, tProblemPrefix.size());
  if (!type.empty())
    line += " " + type;
  if (body.is_object() && body.contains("detail") && body["detail"].is_string())
    line += ": " + body["detail"].get<std::string>();
  return line;
}

std::string VACMEReply::state() const {
  if (body.is_object() && body.contains("status") && body["status"].is_string())
    return body["status"].get<std::string>();
  return "";
}

// Reads only plain seconds. "120" gives 120, while "12s", a date, a negative number, an empty
// value or one too big for int give 0, which callers read as "not said".
int ParseRetryAfter(std::string_view value) {
  int seconds = 0;
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), seconds);
  if (value.empty() || error != std::errc() || end != value.data() + value.size() || seconds < 0)
    return 0;
  return seconds;
}

VACMEClient::VACMEClient(VACMEConfig config, VHTTPClient& http, const VACMEHooks& hooks,
                         VACMEStore& store, VACMEClock& clock)
    : config_(std::move(config)), http_(http), hooks_(hooks), store_(store), clock_(clock) {}

VACMEClient::~VACMEClient() = default;

VStatus VACMEClient::loadDirectory() {
  // The directory is loaded once per client. A failed load leaves directory_ null, so the next
  // call tries again.
  if (directory_)
    return VStatus::OK();
  VResult<VHTTPClientResponse> response =
      http_.request("GET", config_.directoryURL, {}, {}, "application/json");
  if (!response.ok())
    return VStatus::Error("directory " + config_.directoryURL + ": " + response.status().text());
  VACMEReply reply = MakeReply(std::move(response.value()));
  if (reply.status != 200 || !reply.body.is_object() || !reply.body.contains("newNonce") ||
      !reply.body.contains("newAccount") || !reply.body.contains("newOrder"))
    return VStatus::Error("directory " + config_.directoryURL + ": not an ACME directory (" +
                          reply.describe() + ")");
  directory_ = std::make_unique<VACMEDirectory>();
  directory_->entries = std::move(reply.body);
  return VStatus::OK();
}

// Needs a loaded directory. A missing or non-string entry gives an empty URL, which post turns
// into an error.
std::string VACMEClient::directoryEntry(const char* name) const {
  const nlohmann::json& entries = directory_->entries;
  if (!entries.contains(name) || !entries[name].is_string())
    return "";
  return entries[name].get<std::string>();
}

VStatus VACMEClient::fetchNonce() {
  VResult<VHTTPClientResponse> response = http_.request("HEAD", directoryEntry("newNonce"));
  if (!response.ok())
    return VStatus::Error("newNonce: " + response.status().text());
  std::optional<std::string> nonce = response.value().field("replay-nonce");
  if (!nonce || nonce->empty())
    return VStatus::Error("newNonce: no Replay-Nonce in the answer");
  nonce_ = *nonce;
  return VStatus::OK();
}

VResult<VACMEReply> VACMEClient::post(const std::string& url, const std::string& payload,
                                      bool withJWK, std::string_view accept) {
  if (url.empty())
    return VStatus::Error("the CA gave no URL to post to");
  bool registeredAgain = false;
  // attempt rises on every pass, including the pass after a re-registration, and a badNonce answer
  // is retried only while it is below kBadNonceRetries.
  for (int attempt = 0;; ++attempt) {
    if (nonce_.empty()) {
      if (VStatus fetched = fetchNonce(); !fetched.ok())
        return fetched;
    }
    nlohmann::json header = {{"alg", accountKey_->algorithm()}, {"nonce", nonce_}, {"url", url}};
    if (withJWK)
      header["jwk"] = nlohmann::json::parse(accountKey_->publicJWK());
    else
      header["kid"] = accountURL_;
    // Cleared before signing, so a failed request never leaves a used nonce behind and the next
    // post fetches a fresh one.
    nonce_.clear();  // each nonce is good for one request
    VResult<std::string> jws = MakeFlattenedJWS(*accountKey_, header.dump(), payload);
    if (!jws.ok())
      return jws.status();
    VResult<VHTTPClientResponse> response =
        http_.request("POST", url, jws.value(), tJOSEType, accept);
    if (!response.ok())
      return response.status();
    // Every answer, problems included, may carry the next nonce. An answer without one leaves
    // nonce_ empty, which forces a newNonce fetch.
    nonce_ = response.value().field("replay-nonce").value_or("");
    VACMEReply reply = MakeReply(std::move(response.value()));
    if (reply.problemType() == std::string(tProblemPrefix) + "badNonce" &&
        attempt < kBadNonceRetries) {
      ServerLog(kLogLowLevel, "ACME: nonce refused by %s; retrying with a new one", url);
      continue;
    }
    // Only kid-signed posts can meet an unknown account, and re-registration happens at most once
    // per call. registerAccount posts with the JWK itself and sets accountURL_, so the next pass
    // signs with the new kid.
    if (!withJWK && !registeredAgain &&
        reply.problemType() == std::string(tProblemPrefix) + "accountDoesNotExist") {
      ServerLog(kLogProblems, "ACME: the CA no longer knows account %s; registering again",
                accountURL_);
      registeredAgain = true;
      if (VStatus registered = registerAccount(); !registered.ok())
        return registered;
      continue;
    }
    return reply;
  }
}

VResult<VACMEReply> VACMEClient::postAsGet(const std::string& url, std::string_view accept) {
  return post(url, "", false, accept);
}
