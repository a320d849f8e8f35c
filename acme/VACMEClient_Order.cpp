// Orders: new or resumed, their authorizations, finalization with a certificate request,
// and the certificate's download.

#include "acme/VACMEClient.h"

#include <algorithm>

#include "acme/VACMEClient_private.h"
#include "core/VLog.h"
#include "crypto/VCertificateRequest.h"
#include "crypto/VJWS.h"

namespace {

constexpr int kPollDelayMax = 10;     // seconds between polls when the CA says nothing
constexpr int kRetryAfterMax = 3600;  // a longer Retry-After is cut to this
constexpr std::size_t kTokenMax = 256;

const char* ChallengeName(VACMEChallengeType type) {
  switch (type) {
    case VACMEChallengeType::kHTTP01:
      return "http-01";
    case VACMEChallengeType::kTLSALPN01:
      return "tls-alpn-01";
    case VACMEChallengeType::kDNS01:
      return "dns-01";
  }
  return "";
}

// Gives an empty string when the value is not an object, or the member is missing or not a string.
std::string StringMember(const nlohmann::json& object, const char* name) {
  if (object.is_object() && object.contains(name) && object[name].is_string())
    return object[name].get<std::string>();
  return "";
}

// A token goes into a URL path and a file-like table: base64url characters only.
bool IsSafeToken(const std::string& token) {
  return !token.empty() && token.size() <= kTokenMax &&
         std::all_of(token.begin(), token.end(), [](char c) {
           return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
         });
}

// Why a failed authorization failed: the error of its challenge, if the CA gave one.
std::string ChallengeError(const nlohmann::json& authorization) {
  if (!authorization.contains("challenges") || !authorization["challenges"].is_array())
    return "";
  // The first challenge that carries an error gives the reason. The error is wrapped as a 400
  // reply so that describe can format it: type tProblemPrefix + "connection" with detail "timeout"
  // reads "HTTP 400 connection: timeout".
  for (const nlohmann::json& challenge : authorization["challenges"]) {
    if (challenge.is_object() && challenge.contains("error")) {
      VACMEReply problem;
      problem.status = 400;
      problem.body = challenge["error"];
      return problem.describe();
    }
  }
  return "";
}

}  // namespace

VResult<VACMEReply> VACMEClient::pollWhile(const std::string& url,
                                           std::initializer_list<std::string_view> waitingStates,
                                           int firstWait) {
  // The deadline counts from the call, so the first wait uses up part of pollSecondsMax.
  const std::time_t deadline = clock_.now() + config_.pollSecondsMax;
  // The CA needs a moment (a validation, the signing) before a first look is worth it.
  if (firstWait > 0 && !clock_.sleep(std::min(firstWait, kRetryAfterMax)))
    return VStatus::Error("stopped while waiting for " + url);
  // Delays when the CA sends no Retry-After: firstWait 1 gives waits of 2, 4, 8, 10, 10 and so on,
  // and firstWait 0 gives 1, 2, 4, 8, 10.
  int delay = std::clamp(firstWait * 2, 1, kPollDelayMax);
  for (;;) {
    VResult<VACMEReply> reply = postAsGet(url);
    if (!reply.ok())
      return reply;
    if (reply.value().isProblem())
      return VStatus::Error(url + ": " + reply.value().describe());
    const std::string state = reply.value().state();
    // Any state not listed ends the loop and is returned for the caller to judge, including
    // "valid", "invalid" or an empty one from a body without a status.
    if (std::find(waitingStates.begin(), waitingStates.end(), state) == waitingStates.end())
      return reply;
    // Checked only after a reply that is still waiting, so a sleep may carry past the deadline
    // before the next poll sees it.
    if (clock_.now() >= deadline)
      return VStatus::Error(url + " still " + state + " after " +
                            std::to_string(config_.pollSecondsMax) + " seconds");
    // The CA's Retry-After wins over the delay and is capped at kRetryAfterMax. The delay keeps
    // doubling meanwhile.
    const int wait =
        reply.value().retryAfter > 0 ? std::min(reply.value().retryAfter, kRetryAfterMax) : delay;
    delay = std::min(delay * 2, kPollDelayMax);
    if (!clock_.sleep(wait))
      return VStatus::Error("stopped while waiting for " + url);
  }
}

VResult<VACMEReply> VACMEClient::resumeOrNewOrder(const std::vector<std::string>& names,
                                                  std::string_view replaces,
                                                  VACMEStoredOrder& stored) {
  // Orders are stored under the first name. A stored order is resumed only when its names match in
  // the same sequence, so a reordered list places a new order.
  const std::string& name = names.front();
  if (std::optional<VACMEStoredOrder> kept = store_.order(name); kept && kept->names == names) {
    VResult<VACMEReply> reply = postAsGet(kept->url);
    const std::string state = reply.ok() ? reply.value().state() : "";
    // Any state that can still lead to a certificate is resumed. "invalid", a problem reply or a
    // failed request starts over.
    if (reply.ok() && !reply.value().isProblem() &&
        (state == "pending" || state == "ready" || state == "processing" || state == "valid")) {
      ServerLog(kLogMajor, "ACME: resuming order %s for %s (%s)", kept->url, name, state);
      stored = std::move(*kept);
      return reply;
    }
    ServerLog(
        kLogProblems, "ACME: stored order %s for %s cannot go on (%s); starting over", kept->url,
        name,
        reply.ok() ? (state.empty() ? reply.value().describe() : state) : reply.status().text());
  }
  // Clears the stored order for this name, whether or not one was found, before placing a new one.
  store_.removeOrder(name);
  // The key of the request: the current certificate's when it is to be kept (a DANE "3 1 1"
  // record names it), else a new one.
  stored = VACMEStoredOrder{"", names, config_.orderKeyPEM};
  // Key precedence: config_.orderKeyPEM first, then the current certificate's key when reuseKey is
  // set and its type still equals config_.keyType, else a new key. A key of another type is
  // dropped, so a changed keyType takes effect.
  if (stored.keyPEM.empty() && config_.reuseKey) {
    if (std::optional<VACMEStoredCertificate> current = store_.certificate(name)) {
      VResult<std::shared_ptr<const VKeyPair>> key = VKeyPair::FromPEM(current->keyPEM);
      if (key.ok() && key.value()->type() == config_.keyType)
        stored.keyPEM = current->keyPEM;
    }
  }
  if (stored.keyPEM.empty()) {
    VResult<std::shared_ptr<const VKeyPair>> key = VKeyPair::Generate(config_.keyType);
    if (!key.ok())
      return key.status();
    // The key is kept in the stored order, so an order resumed after a restart finalizes with the
    // same key.
    stored.keyPEM = key.value()->privateKeyPEM();
  }
  nlohmann::json identifiers = nlohmann::json::array();
  for (const std::string& each : names)
    identifiers.push_back({{"type", "dns"}, {"value", each}});
  nlohmann::json request = {{"identifiers", identifiers}};
  if (!replaces.empty())
    request["replaces"] = std::string(replaces);
  VResult<VACMEReply> reply = post(directoryEntry("newOrder"), request.dump());
  // Only a problem reply triggers the plain retry. A transport failure is returned as it is.
  if (reply.ok() && reply.value().isProblem() && !replaces.empty()) {
    // A CA may refuse "replaces" (already replaced, unknown certificate): order plainly.
    ServerLog(kLogProblems, "ACME: order replacing %s refused (%s); ordering without it",
              std::string(replaces), reply.value().describe());
    request.erase("replaces");
    reply = post(directoryEntry("newOrder"), request.dump());
  }
  if (!reply.ok())
    return VStatus::Error("newOrder: " + reply.status().text());
  // A new order must answer 201 with its URL in Location.
  if (reply.value().status != 201 || reply.value().location.empty())
    return VStatus::Error("newOrder: " + reply.value().describe());
  stored.url = reply.value().location;
  // Saved before any authorization, so a restart resumes this order rather than placing another.
  if (VStatus saved = store_.saveOrder(name, stored); !saved.ok())
    return VStatus::Error("order not saved: " + saved.text());
  ServerLog(kLogMajor, "ACME: order %s placed for %s", stored.url, name);
  return reply;
}

VStatus VACMEClient::authorize(const std::string& authorizationURL) {
  VResult<VACMEReply> reply = postAsGet(authorizationURL);
  if (!reply.ok())
    return reply.status();
  const nlohmann::json& authorization = reply.value().body;
  const std::string name = authorization.is_object() && authorization.contains("identifier")
                               ? StringMember(authorization["identifier"], "value")
                               : "";
  const std::string state = reply.value().state();
  // An authorization that is already valid, such as one from an earlier order, needs no challenge.
  if (state == "valid")
    return VStatus::OK();
  if (state != "pending")
    return VStatus::Error("authorization for " + name + " is " +
                          (state.empty() ? reply.value().describe() : state));
  const char* wanted = ChallengeName(config_.challenge);
  nlohmann::json challenge;
  if (authorization.contains("challenges") && authorization["challenges"].is_array()) {
    for (const nlohmann::json& offered : authorization["challenges"]) {
      // Later matches overwrite earlier ones, so the last offered challenge of the wanted type is
      // used.
      if (StringMember(offered, "type") == wanted)
        challenge = offered;
    }
  }
  if (challenge.is_null())
    return VStatus::Error(std::string("the CA offers no ") + wanted + " challenge for " + name);
  const std::string token = StringMember(challenge, "token");
  // The token becomes a table key and, for HTTP-01, part of a served path, so only base64url
  // characters up to kTokenMax are accepted.
  if (!IsSafeToken(token))
    return VStatus::Error("the " + std::string(wanted) + " challenge for " + name +
                          " has no usable token");
  if (VStatus prepared = prepareChallenge(name, token); !prepared.ok())
    return VStatus::Error(std::string(wanted) + " for " + name + ": " + prepared.text());
  // Posting "{}" to the challenge URL tells the CA the answer is in place. An empty URL fails
  // inside post.
  VResult<VACMEReply> answered = post(StringMember(challenge, "url"), "{}");
  VResult<VACMEReply> result = VStatus::Error("not asked");
  if (answered.ok() && !answered.value().isProblem())
    result = pollWhile(authorizationURL, {"pending"}, 1);
  // Runs on every path after preparation, before any error is returned, whichever way the post and
  // the poll went.
  withdrawChallenge(name, token);
  if (!answered.ok())
    return answered.status();
  if (answered.value().isProblem())
    return VStatus::Error(std::string(wanted) + " for " + name + ": " +
                          answered.value().describe());
  if (!result.ok())
    return result.status();
  // Leaving "pending" for any state other than "valid" fails, with the challenge's error added
  // when the CA gave one.
  if (result.value().state() != "valid") {
    const std::string why = ChallengeError(result.value().body);
    return VStatus::Error("authorization for " + name + " is " + result.value().state() +
                          (why.empty() ? "" : " (" + why + ")"));
  }
  ServerLog(kLogLowLevel, "ACME: %s validated by %s", name, wanted);
  return VStatus::OK();
}

VResult<VACMEReply> VACMEClient::finalize(const VACMEReply& order, const std::string& orderURL,
                                          const VACMEStoredOrder& stored) {
  VResult<std::shared_ptr<const VKeyPair>> key = VKeyPair::FromPEM(stored.keyPEM);
  if (!key.ok())
    return key.status();
  // The request covers all the order's names and uses the stored key, the same key the downloaded
  // certificate is later checked against.
  VResult<std::string> request = MakeCertificateRequest(*key.value(), stored.names);
  if (!request.ok())
    return request.status();
  const nlohmann::json payload = {{"csr", Base64URLEncode(request.value())}};
  VResult<VACMEReply> reply = post(StringMember(order.body, "finalize"), payload.dump());
  if (!reply.ok())
    return reply;
  if (reply.value().isProblem())
    return VStatus::Error("finalize: " + reply.value().describe());
  // A reply with a status is the updated order. A reply without one leads to re-reading the order
  // URL.
  if (!reply.value().state().empty())
    return reply;
  return postAsGet(orderURL);
}

VResult<VACMEStoredCertificate> VACMEClient::obtainCertificate(
    const std::vector<std::string>& names, std::string_view replaces) {
  if (names.empty())
    return VStatus::Error("no names to certify");
  // Said before any order is placed: no attempt could succeed.
  if (config_.challenge == VACMEChallengeType::kDNS01 && !hooks_.setTXT)
    return VStatus::Error(tNoDNSUpdates);
  if (VStatus ready = ensureAccount(); !ready.ok())
    return ready;
  const std::string& name = names.front();
  VACMEStoredOrder stored;
  VResult<VACMEReply> order = resumeOrNewOrder(names, replaces, stored);
  if (!order.ok())
    return order.status();
  // The state checks run in sequence, each one updating order, so a resumed order joins at its
  // current state. A "ready" order skips authorization, and a "valid" one goes straight to the
  // download.
  if (order.value().state() == "pending") {
    const nlohmann::json& body = order.value().body;
    if (!body.contains("authorizations") || !body["authorizations"].is_array())
      return VStatus::Error("order " + stored.url + " lists no authorizations");
    for (const nlohmann::json& url : body["authorizations"]) {
      if (!url.is_string())
        return VStatus::Error("order " + stored.url + ": bad authorization URL");
      if (VStatus authorized = authorize(url.get<std::string>()); !authorized.ok()) {
        // A failed authorization leaves the order invalid: the next attempt starts over.
        store_.removeOrder(name);
        return authorized;
      }
    }
    // After its authorizations the order can still be pending for a moment, so polling starts at
    // once until it moves on.
    order = pollWhile(stored.url, {"pending"}, 0);
    if (!order.ok())
      return order.status();
  }
  if (order.value().state() == "ready") {
    order = finalize(order.value(), stored.url, stored);
    if (!order.ok())
      return order.status();
  }
  if (order.value().state() == "processing") {
    // The first wait follows the finalize reply's Retry-After, else one second.
    order = pollWhile(stored.url, {"processing"},
                      order.value().retryAfter > 0 ? order.value().retryAfter : 1);
    if (!order.ok())
      return order.status();
  }
  // Any other state discards the stored order, so the next attempt places a new one.
  if (order.value().state() != "valid") {
    store_.removeOrder(name);
    return VStatus::Error("order " + stored.url + " is " + order.value().state());
  }
  // The chain is read from text, not body, since PEM does not parse as JSON.
  VResult<VACMEReply> download = postAsGet(StringMember(order.value().body, "certificate"),
                                           "application/pem-certificate-chain");
  if (!download.ok())
    return VStatus::Error("certificate download: " + download.status().text());
  if (download.value().status != 200)
    return VStatus::Error("certificate download: " + download.value().describe());
  VResult<VIssuedCertificate> info = ReadCertificateInfo(download.value().text);
  if (!info.ok())
    return VStatus::Error("certificate download: " + info.status().text());
  VResult<std::shared_ptr<const VKeyPair>> key = VKeyPair::FromPEM(stored.keyPEM);
  // The certificate must carry the public key of the order's key, compared by SHA-256.
  if (!key.ok() || key.value()->publicKeySHA256() != info.value().publicKeySHA256)
    return VStatus::Error("the certificate got is not for the key of the request");
  VACMEStoredCertificate certificate{download.value().text, stored.keyPEM};
  if (VStatus saved = store_.saveCertificate(name, certificate); !saved.ok())
    return VStatus::Error("certificate not saved: " + saved.text());
  // Removed only after the save. A failed save keeps the order, so the next attempt resumes it as
  // "valid" and downloads again.
  store_.removeOrder(name);
  ServerLog(kLogMajor, "ACME: certificate for %s issued", name);
  return certificate;
}
