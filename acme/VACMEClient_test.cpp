/*
 * Drives the ACME client against an in-memory scripted CA and a clock that only counts its waits.
 * VScriptedCA splits each request into its JWS header and payload, keeps it in `seen`, and answers
 * from a queue per "METHOD url" whose last answer repeats, adding a fresh Replay-Nonce each time.
 * ScriptHappyCA fills those queues for one successful issuance; each test then pushes refusals in
 * front of some answers or replaces them, and calls obtain through VClientFixture. Assertions read
 * the recorded requests, the clock's waits, the challenge table and what the store kept.
 */
#include "acme/VACMEClient.h"

#include <deque>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "acme/VACMEChallenges.h"
#include "crypto/VCertificateRequest.h"
#include "crypto/VCertificateTestSupport.h"
#include "crypto/VDigest.h"
#include "crypto/VJWS.h"
#include "net/VHTTPClient.h"
#include "tests/support/VTempBase.h"

namespace {

using nlohmann::json;

constexpr const char* kDirectory = "https://ca.test/dir";
// The test clock starts here, and the scripted CA issues certificates valid from this time for 90
// days.
constexpr std::time_t kStart = 1'700'000'000;

// One request as the CA saw it, its JWS taken apart.
struct VSeenRequest {
  std::string method;
  std::string url;
  json header;   // the protected header; null for unsigned requests
  json payload;  // null for POST-as-GET and unsigned requests
  std::string payloadText;
};

using VAnswer = std::function<VHTTPClientResponse(const VSeenRequest&)>;

// A null body gives an empty response body, as for the HEAD to newNonce. The lambda captures
// status, body and fields by value, so one answer can be called many times.
VAnswer Reply(int status, json body, std::vector<std::pair<std::string, std::string>> fields = {}) {
  return [=](const VSeenRequest&) {
    VHTTPClientResponse response;
    response.status = status;
    response.fields = fields;
    response.body = body.is_null() ? "" : body.dump();
    return response;
  };
}

json Problem(const std::string& type, const std::string& detail) {
  return {{"type", "urn:ietf:params:acme:error:" + type}, {"detail", detail}};
}

// A CA that answers from a script: for each "METHOD url", the answers in turn (the last one
// repeats). Every answer gets a fresh Replay-Nonce; every request is kept.
class VScriptedCA : public VHTTPClient {
 public:
  VScriptedCA() : VHTTPClient(VHTTPClientOptions{}) {}
  std::map<std::string, std::deque<VAnswer>> script;
  std::vector<VSeenRequest> seen;
  std::function<void(const VSeenRequest&)> onRequest;  // runs before the answer
  bool down = false;

  // A down CA fails before recording anything, so `seen` only holds requests that reached it.
  VResult<VHTTPClientResponse> request(std::string_view method, std::string_view url,
                                       std::string_view body, std::string_view,
                                       std::string_view) override {
    if (down)
      return VStatus::Error("failed to connect to ca.test");
    VSeenRequest request{std::string(method), std::string(url), nullptr, nullptr, ""};
    // Only signed requests have a body. An empty decoded payload (POST-as-GET) leaves `payload`
    // null rather than failing to parse.
    if (!body.empty()) {
      const json jws = json::parse(body);
      request.header = json::parse(*Base64URLDecode(jws["protected"].get<std::string>()));
      request.payloadText = *Base64URLDecode(jws["payload"].get<std::string>());
      if (!request.payloadText.empty())
        request.payload = json::parse(request.payloadText);
    }
    // The request is recorded and `onRequest` runs before the answer is made. A hook that sets
    // `down` therefore lets this request be answered and makes the next one fail.
    seen.push_back(request);
    if (onRequest)
      onRequest(request);
    auto found = script.find(request.method + " " + request.url);
    if (found == script.end() || found->second.empty())
      return VStatus::Error("unscripted request " + request.method + " " + request.url);
    VHTTPClientResponse response = found->second.front()(request);
    // Only the front answer is popped, and only while others remain behind it. With [pending,
    // pending, valid], the third and any later request both get "valid".
    if (found->second.size() > 1)
      found->second.pop_front();
    // The counter goes up on every answer, including refusals. A retry after badNonce therefore
    // always sees a nonce it has not seen before: "nonce1", "nonce2", and so on.
    response.fields.emplace_back("replay-nonce", "nonce" + std::to_string(++nonces_));
    return response;
  }

  // Requests to `url` so far.
  std::size_t count(const std::string& method, const std::string& url) const {
    return static_cast<std::size_t>(std::count_if(seen.begin(), seen.end(), [&](const auto& r) {
      return r.method == method && r.url == url;
    }));
  }

 private:
  int nonces_ = 0;
};

class VTestClock : public VACMEClock {
 public:
  std::time_t now() override { return now_; }
  // The wait is never cut short. Advancing `now_` by the wait lets deadlines computed from now()
  // move forward without real time passing.
  bool sleep(int seconds) override {
    sleeps.push_back(seconds);
    now_ += seconds;
    return true;
  }
  std::vector<int> sleeps;

 private:
  std::time_t now_ = kStart;
};

// A CA with one name to validate: the directory, nonces, an account, an order with one
// authorization, and a certificate made from the request finalize sends.
void ScriptHappyCA(VScriptedCA& ca) {
  // Each assignment replaces the whole queue for that key. Calling this again resets answers that
  // an earlier test step pushed or replaced.
  ca.script["GET https://ca.test/dir"] = {Reply(200, {{"newNonce", "https://ca.test/nonce"},
                                                      {"newAccount", "https://ca.test/account"},
                                                      {"newOrder", "https://ca.test/order"}})};
  ca.script["HEAD https://ca.test/nonce"] = {Reply(200, nullptr)};
  ca.script["POST https://ca.test/account"] = {
      Reply(201, {{"status", "valid"}}, {{"location", "https://ca.test/acct/7"}})};
  const json order = {{"status", "pending"},
                      {"authorizations", {"https://ca.test/authz/1"}},
                      {"finalize", "https://ca.test/order/1/finalize"}};
  ca.script["POST https://ca.test/order"] = {
      Reply(201, order, {{"location", "https://ca.test/order/1"}})};
  const json challenge = {
      {"type", "http-01"}, {"url", "https://ca.test/chall/1"}, {"token", "tok-1_A"}};
  const json authorization = {{"status", "pending"},
                              {"identifier", {{"type", "dns"}, {"value", "mail.example.org"}}},
                              {"challenges", {challenge}}};
  json valid = authorization;
  valid["status"] = "valid";
  // Three answers: the first look, a poll that is still pending with Retry-After 3, and then
  // valid. The client therefore posts here three times.
  ca.script["POST https://ca.test/authz/1"] = {Reply(200, authorization),
                                               Reply(200, authorization, {{"retry-after", "3"}}),
                                               Reply(200, valid)};
  ca.script["POST https://ca.test/chall/1"] = {Reply(200, challenge)};
  json ready = order;
  ready["status"] = "ready";
  json processing = order;
  processing["status"] = "processing";
  json done = order;
  done["status"] = "valid";
  done["certificate"] = "https://ca.test/cert/1";
  // The order is read twice: "ready" before finalize, and "valid" with the certificate URL after
  // it.
  ca.script["POST https://ca.test/order/1"] = {Reply(200, ready), Reply(200, done)};
  // The chain is shared between the finalize and certificate answers. The certificate served is
  // then the one issued from the CSR the client actually sent, so it matches the client's key.
  auto chain = std::make_shared<std::string>();
  ca.script["POST https://ca.test/order/1/finalize"] = {[=](const VSeenRequest& request) {
    *chain = IssueCertificateForRequest(*Base64URLDecode(request.payload["csr"].get<std::string>()),
                                        kStart, 90 * 86400);
    // Finalize answers "processing" with Retry-After 2, so the client waits and polls the order
    // again.
    return Reply(200, processing, {{"retry-after", "2"}})(request);
  }};
  ca.script["POST https://ca.test/cert/1"] = {[=](const VSeenRequest&) {
    VHTTPClientResponse response;
    response.status = 200;
    response.body = *chain;
    return response;
  }};
}

// Members initialize in declaration order. `base` must stay above `store`, because the store's
// path comes from base.file.
struct VClientFixture {
  VTempBase base;
  VScriptedCA ca;
  VTestClock clock;
  VACMEHooks hooks;
  VACMEStore store{base.file("ACME")};
  VACMEConfig config{kDirectory, "postmaster@example.org"};

  // A new client on each call means nothing carries over between calls except what the store, the
  // CA script and the clock hold.
  VResult<VACMEStoredCertificate> obtain(const std::vector<std::string>& names) {
    VACMEClient client(config, ca, hooks, store, clock);
    return client.obtainCertificate(names);
  }
};

TEST(VACMEClientTest, IssuesThroughBadNoncePendingAndRetryAfter) {
  VClientFixture f;
  ScriptHappyCA(f.ca);
  // The first signed post is refused for its nonce; the retry must carry the new one.
  f.ca.script["POST https://ca.test/account"].push_front(
      Reply(400, Problem("badNonce", "stale nonce")));
  std::optional<std::string> answerDuringValidation;
  f.ca.onRequest = [&](const VSeenRequest& request) {
    if (request.url == "https://ca.test/chall/1")
      answerDuringValidation = VACMEChallenges::Find("tok-1_A");
  };
  VResult<VACMEStoredCertificate> got = f.obtain({"mail.example.org"});
  ASSERT_TRUE(got.ok()) << got.status().text();

  // The account: registered with the key itself, terms agreed and the contact; then "kid".
  ASSERT_EQ(f.ca.count("POST", "https://ca.test/account"), 2u);
  // The indexes rely on the order of requests: 0 is the directory GET, 1 the nonce HEAD, 2 the
  // refused account POST, 3 its retry and 4 the order.
  const VSeenRequest& refused = f.ca.seen[2];
  const VSeenRequest& account = f.ca.seen[3];
  EXPECT_NE(refused.header["nonce"], account.header["nonce"]);
  EXPECT_EQ(account.header["url"], "https://ca.test/account");
  EXPECT_TRUE(account.header.contains("jwk"));
  EXPECT_FALSE(account.header.contains("kid"));
  EXPECT_EQ(account.payload["termsOfServiceAgreed"], true);
  EXPECT_EQ(account.payload["contact"], json::array({"mailto:postmaster@example.org"}));
  // Every signed post after registration must use the account URL returned in the 201's Location
  // as "kid".
  for (const VSeenRequest& request : f.ca.seen) {
    if (request.method == "POST" && request.url != "https://ca.test/account") {
      EXPECT_EQ(request.header["kid"], "https://ca.test/acct/7") << request.url;
      EXPECT_EQ(request.header["alg"], "ES256");
    }
  }
  // The order named the name; the challenge was answered with "{}" while the token's key
  // authorization was being served, and withdrawn afterwards.
  const VSeenRequest& order = f.ca.seen[4];
  EXPECT_EQ(order.payload["identifiers"],
            json::array({{{"type", "dns"}, {"value", "mail.example.org"}}}));
  ASSERT_TRUE(answerDuringValidation.has_value());
  VResult<std::shared_ptr<const VKeyPair>> accountKey = f.store.accountKey();
  // The key authorization is the token, a dot, and the thumbprint of the account key the store
  // kept.
  EXPECT_EQ(*answerDuringValidation, "tok-1_A." + accountKey.value()->thumbprint());
  EXPECT_FALSE(VACMEChallenges::Find("tok-1_A").has_value());
  EXPECT_EQ(f.ca.count("POST", "https://ca.test/authz/1"), 3u);  // a look, then 2 polls
  // The waits: the client's own first wait, then the CA's Retry-After (3; 2 after finalize).
  EXPECT_EQ(f.clock.sleeps, (std::vector<int>{1, 3, 2}));

  // The request held the name; the certificate is for the stored key; the order is done.
  const VSeenRequest& finalize = *std::find_if(f.ca.seen.begin(), f.ca.seen.end(), [](auto& r) {
    return r.url == "https://ca.test/order/1/finalize";
  });
  VResult<std::vector<std::string>> requested =
      ReadCertificateRequestNames(*Base64URLDecode(finalize.payload["csr"].get<std::string>()));
  ASSERT_TRUE(requested.ok());
  EXPECT_EQ(requested.value(), std::vector<std::string>{"mail.example.org"});
  std::optional<VACMEStoredCertificate> stored = f.store.certificate("mail.example.org");
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->chainPEM, got.value().chainPEM);
  // A finished order is removed from the store, so the next run places a new one.
  EXPECT_FALSE(f.store.order("mail.example.org").has_value());
  EXPECT_EQ(f.store.accountURL(kDirectory), "https://ca.test/acct/7");
}

TEST(VACMEClientTest, InvalidAuthorizationFailsWithTheCAsReasonAndForgetsTheOrder) {
  VClientFixture f;
  ScriptHappyCA(f.ca);
  const json invalid = {{"status", "invalid"},
                        {"identifier", {{"type", "dns"}, {"value", "mail.example.org"}}},
                        {"challenges",
                         {{{"type", "http-01"},
                           {"url", "https://ca.test/chall/1"},
                           {"token", "tok-1_A"},
                           {"status", "invalid"},
                           {"error", Problem("connection", "Connection refused on port 80")}}}}};
  // The first look is pending but already carries the failed challenge. The second answer, which
  // repeats, is invalid, and the challenge error's detail must reach the returned status.
  f.ca.script["POST https://ca.test/authz/1"] = {
      Reply(200, {{"status", "pending"},
                  {"identifier", {{"type", "dns"}, {"value", "mail.example.org"}}},
                  {"challenges", invalid["challenges"]}}),
      Reply(200, invalid)};
  VResult<VACMEStoredCertificate> got = f.obtain({"mail.example.org"});
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.status().text().find("Connection refused on port 80"), std::string::npos)
      << got.status().text();
  EXPECT_FALSE(f.store.order("mail.example.org").has_value());
  EXPECT_FALSE(f.store.certificate("mail.example.org").has_value());
  // The token must be withdrawn from the challenge table even when validation fails.
  EXPECT_FALSE(VACMEChallenges::Find("tok-1_A").has_value());
}

TEST(VACMEClientTest, StoredOrderIsResumedWithoutASecondAccountOrOrder) {
  VClientFixture f;
  ScriptHappyCA(f.ca);
  // The first run stops at finalize (the CA goes away), as a kill there would.
  f.ca.onRequest = [&](const VSeenRequest& request) {
    if (request.url == "https://ca.test/order/1/finalize")
      f.ca.down = true;
  };
  ASSERT_FALSE(f.obtain({"mail.example.org"}).ok());
  ASSERT_TRUE(f.store.order("mail.example.org").has_value());
  const std::string keyOfTheOrder = f.store.order("mail.example.org")->keyPEM;

  f.ca.down = false;
  f.ca.onRequest = nullptr;
  f.ca.seen.clear();
  // Only the order's own answers are replaced for the resumed run. The account URL and order URL
  // come from the store, so no account or order POST is scripted as needed.
  f.ca.script["POST https://ca.test/order/1"] = {
      Reply(200, {{"status", "ready"}, {"finalize", "https://ca.test/order/1/finalize"}}),
      Reply(200, {{"status", "valid"}, {"certificate", "https://ca.test/cert/1"}})};
  VResult<VACMEStoredCertificate> got = f.obtain({"mail.example.org"});
  ASSERT_TRUE(got.ok()) << got.status().text();
  EXPECT_EQ(f.ca.count("POST", "https://ca.test/account"), 0u);
  EXPECT_EQ(f.ca.count("POST", "https://ca.test/order"), 0u);
  // The resumed order finishes with the key stored with it, not with a new key.
  EXPECT_EQ(got.value().keyPEM, keyOfTheOrder);

  // Asked for other names, the stored order is not theirs: a new one is placed.
  f.ca.seen.clear();
  // This resets the scripts, including the order queue that the resumed run never consumed.
  ScriptHappyCA(f.ca);
  VResult<VACMEStoredCertificate> other = f.obtain({"mail.example.org", "autoconfig.example.org"});
  ASSERT_TRUE(other.ok()) << other.status().text();
  EXPECT_EQ(f.ca.count("POST", "https://ca.test/order"), 1u);
}

TEST(VACMEClientTest, AccountTheCAForgotIsRegisteredAgainOnce) {
  VClientFixture f;
  ScriptHappyCA(f.ca);
  ASSERT_TRUE(f.store.saveAccountURL(kDirectory, "https://ca.test/acct/gone").ok());
  // Pushed in front, the stored account URL's first order is refused once. One new registration
  // and a retried order then succeed.
  f.ca.script["POST https://ca.test/order"].push_front(
      Reply(400, Problem("accountDoesNotExist", "no such account")));
  VResult<VACMEStoredCertificate> got = f.obtain({"mail.example.org"});
  ASSERT_TRUE(got.ok()) << got.status().text();
  EXPECT_EQ(f.ca.count("POST", "https://ca.test/account"), 1u);
  EXPECT_EQ(f.store.accountURL(kDirectory), "https://ca.test/acct/7");
  EXPECT_EQ(f.ca.seen.back().header["kid"], "https://ca.test/acct/7");

  // A CA that forgets it again is not asked a third time in one go.
  ScriptHappyCA(f.ca);
  // A single refusal repeats for every order POST. After one re-registration the client gives up,
  // and the status names the problem type.
  f.ca.script["POST https://ca.test/order"] = {
      Reply(400, Problem("accountDoesNotExist", "no such account"))};
  VResult<VACMEStoredCertificate> refused = f.obtain({"mail.example.org"});
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.status().text().find("accountDoesNotExist"), std::string::npos)
      << refused.status().text();
}

TEST(VACMEClientTest, KeyIsKeptAcrossRenewalsOnlyWhenAsked) {
  // Each pass uses a fresh fixture and so a fresh store. The second issuance differs only in
  // whether the stored key is kept.
  for (bool reuse : {false, true}) {
    VClientFixture f;
    f.config.reuseKey = reuse;
    ScriptHappyCA(f.ca);
    VResult<VACMEStoredCertificate> first = f.obtain({"mail.example.org"});
    ASSERT_TRUE(first.ok()) << first.status().text();
    ScriptHappyCA(f.ca);
    VResult<VACMEStoredCertificate> second = f.obtain({"mail.example.org"});
    ASSERT_TRUE(second.ok()) << second.status().text();
    EXPECT_EQ(first.value().keyPEM == second.value().keyPEM, reuse) << reuse;
  }
}

TEST(VACMEClientTest, DNS01WithoutUpdatesIsRefusedAndWithAHookPublishesTheDigest) {
  VClientFixture f;
  f.config.challenge = VACMEChallengeType::kDNS01;
  ScriptHappyCA(f.ca);
  json authorization = {
      {"status", "pending"},
      {"identifier", {{"type", "dns"}, {"value", "mail.example.org"}}},
      {"challenges",
       {{{"type", "dns-01"}, {"url", "https://ca.test/chall/1"}, {"token", "tok-1_A"}}}}};
  f.ca.script["POST https://ca.test/authz/1"] = {Reply(200, authorization)};
  VResult<VACMEStoredCertificate> refused = f.obtain({"mail.example.org"});
  ASSERT_FALSE(refused.ok());
  // Without setTXT and deleteTXT, the status text is exactly the client's tNoDNSUpdates, before
  // any order is placed.
  EXPECT_EQ(refused.status().text(), tNoDNSUpdates);
  EXPECT_EQ(f.ca.count("POST", "https://ca.test/order"), 0u);  // refused before ordering

  std::vector<std::string> published, withdrawn;
  f.hooks.setTXT = [&](const std::string& name, const std::string& value) {
    published = {name, value};
    return VStatus::OK();
  };
  f.hooks.deleteTXT = [&](const std::string& name, const std::string& value) {
    withdrawn = {name, value};
    return VStatus::OK();
  };
  ScriptHappyCA(f.ca);
  json valid = authorization;
  valid["status"] = "valid";
  f.ca.script["POST https://ca.test/authz/1"] = {Reply(200, authorization), Reply(200, valid)};
  ASSERT_TRUE(f.obtain({"mail.example.org"}).ok());
  const std::string thumbprint = f.store.accountKey().value()->thumbprint();
  ASSERT_EQ(published.size(), 2u);
  EXPECT_EQ(published[0], "_acme-challenge.mail.example.org");
  // The TXT value is the base64url form of the SHA-256 digest of the key authorization. The same
  // name and value must be withdrawn afterwards.
  EXPECT_EQ(*Base64URLDecode(published[1]), VSHA256::Of("tok-1_A." + thumbprint));
  EXPECT_EQ(withdrawn, published);
}

TEST(VACMEClientTest, RenewalInformationAndReplaces) {
  VClientFixture f;
  ScriptHappyCA(f.ca);
  VACMEClient client(f.config, f.ca, f.hooks, f.store, f.clock);
  // Without "renewalInfo" in the directory there is nothing to ask.
  VResult<std::optional<VACMERenewalWindow>> none = client.renewalWindow("a.b");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none.value().has_value());

  VClientFixture g;
  ScriptHappyCA(g.ca);
  json directory = {{"newNonce", "https://ca.test/nonce"},
                    {"newAccount", "https://ca.test/account"},
                    {"newOrder", "https://ca.test/order"},
                    {"renewalInfo", "https://ca.test/ari/"}};
  g.ca.script["GET https://ca.test/dir"] = {Reply(200, directory)};
  // The renewal information URL is the directory's renewalInfo value with the certificate ID
  // appended.
  g.ca.script["GET https://ca.test/ari/aYhb.AIdl"] = {
      Reply(200,
            {{"suggestedWindow",
              {{"start", "2025-01-02T04:00:00Z"}, {"end", "2025-01-03T04:00:00.5+01:00"}}}},
            {{"retry-after", "21600"}})};
  VACMEClient withARI(g.config, g.ca, g.hooks, g.store, g.clock);
  VResult<std::optional<VACMERenewalWindow>> window = withARI.renewalWindow("aYhb.AIdl");
  ASSERT_TRUE(window.ok()) << window.status().text();
  ASSERT_TRUE(window.value().has_value());
  EXPECT_EQ(window.value()->start, 1735790400);
  // The end is a day after the start, written with a +01:00 offset, so an hour comes off. The
  // half-second fraction is dropped.
  EXPECT_EQ(window.value()->end, 1735790400 + 86400 - 3600);
  // retryAfter comes from the response's Retry-After field, not from the body.
  EXPECT_EQ(window.value()->retryAfter, 21600);
  // A renewal names the certificate it replaces; a CA that refuses that gets a plain order.
  g.ca.script["POST https://ca.test/order"].push_front(
      Reply(409, Problem("alreadyReplaced", "replaced already")));
  ASSERT_TRUE(withARI.obtainCertificate({"mail.example.org"}, "aYhb.AIdl").ok());
  std::vector<json> orders;
  for (const VSeenRequest& request : g.ca.seen) {
    if (request.url == "https://ca.test/order")
      orders.push_back(request.payload);
  }
  ASSERT_EQ(orders.size(), 2u);
  EXPECT_EQ(orders[0]["replaces"], "aYhb.AIdl");
  EXPECT_FALSE(orders[1].contains("replaces"));
}

}  // namespace
