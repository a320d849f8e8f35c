#pragma once
// VACMEClient: one ACME (RFC 8555) conversation with a certificate authority: its directory
// and nonces, the account (registered once, its URL kept by VACMEStore), an order for a set
// of names, their authorizations through the configured challenge, finalization with a
// certificate request, and the certificate's download; and the CA's renewal information
// (ARI, RFC 9773). Requests are signed JWS posts; a "badNonce" refusal is retried with the
// fresh nonce. Runs on the renewal thread only; waits through the injected clock.

#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "acme/VACMEHooks.h"
#include "acme/VACMEStore.h"
#include "core/VStatus.h"
#include "crypto/VKeyPair.h"

class VHTTPClient;
struct VACMEDirectory;
struct VACMEReply;

enum class VACMEChallengeType { kHTTP01, kTLSALPN01, kDNS01 };

// Why DNS-01 is refused without the DNS update hook (short: it ends a log line).
inline constexpr const char* tNoDNSUpdates =
    "dns-01 needs DNS updates, which this server cannot make: use http-01 or tls-alpn-01";

struct VACMEConfig {
  std::string directoryURL;
  std::string contact;  // a mail address, or empty
  VACMEChallengeType challenge = VACMEChallengeType::kHTTP01;
  VKeyType keyType = VKeyType::kECDSAP256;
  bool reuseKey = false;         // keep the certificate's key across renewals
  std::string orderKeyPEM = {};  // when set, the key of the next new order (a DANE rollover's)
  int pollSecondsMax = 600;      // how long an authorization or an order may stay pending
};

// RFC 9773's suggested renewal window.
struct VACMERenewalWindow {
  std::time_t start = 0;
  std::time_t end = 0;
  int retryAfter = 0;  // seconds until the CA wants to be asked again; 0: not said
};

class VACMEClient {
 public:
  // `http`, `hooks`, `store` and `clock` are not owned and outlive the client.
  VACMEClient(VACMEConfig config, VHTTPClient& http, const VACMEHooks& hooks, VACMEStore& store,
              VACMEClock& clock);
  ~VACMEClient();
  VACMEClient(const VACMEClient&) = delete;
  VACMEClient& operator=(const VACMEClient&) = delete;

  // A certificate for `names` (the first names it), stored and returned. A stored order for
  // the same names is resumed; one the CA no longer knows or has given up is replaced.
  // `replaces`: the renewal ID of the certificate this one replaces (ARI), or empty.
  VResult<VACMEStoredCertificate> obtainCertificate(const std::vector<std::string>& names,
                                                    std::string_view replaces = {});
  // The CA's suggested window for the certificate with `renewalID`; nullopt when the CA has
  // no renewal information.
  VResult<std::optional<VACMERenewalWindow>> renewalWindow(const std::string& renewalID);

 private:
  // The directory, nonces and signed posts (VACMEClient.cpp).
  VStatus loadDirectory();
  VStatus fetchNonce();
  std::string directoryEntry(const char* name) const;
  // POSTs `payload` (JSON text; empty for POST-as-GET) as a JWS with the account's "kid" or,
  // when `withJWK`, the key itself; a refused nonce is retried with the new one.
  VResult<VACMEReply> post(const std::string& url, const std::string& payload, bool withJWK = false,
                           std::string_view accept = {});
  VResult<VACMEReply> postAsGet(const std::string& url, std::string_view accept = {});

  // The account (VACMEClient_Account.cpp): the stored one, or registered now.
  VStatus ensureAccount();
  // newAccount with the account key; keeps the URL the CA gives.
  VStatus registerAccount();

  // Orders (VACMEClient_Order.cpp).
  VResult<VACMEReply> resumeOrNewOrder(const std::vector<std::string>& names,
                                       std::string_view replaces, VACMEStoredOrder& stored);
  VStatus authorize(const std::string& authorizationURL);
  // Polls `url`, after `firstWait` seconds, until its "status" is none of `waitingStates`,
  // waiting as the CA's Retry-After says or with a growing delay; the last reply. Gives up
  // after config_.pollSecondsMax.
  VResult<VACMEReply> pollWhile(const std::string& url,
                                std::initializer_list<std::string_view> waitingStates,
                                int firstWait);
  VResult<VACMEReply> finalize(const VACMEReply& order, const std::string& orderURL,
                               const VACMEStoredOrder& stored);

  // Challenges (VACMEClient_Challenge.cpp): makes the answer available, and takes it away.
  VStatus prepareChallenge(const std::string& name, const std::string& token);
  void withdrawChallenge(const std::string& name, const std::string& token);
  std::string keyAuthorization(const std::string& token) const;

  VACMEConfig config_;
  VHTTPClient& http_;
  const VACMEHooks& hooks_;
  VACMEStore& store_;
  VACMEClock& clock_;
  std::unique_ptr<VACMEDirectory> directory_;
  std::shared_ptr<const VKeyPair> accountKey_;
  std::string accountURL_;
  std::string nonce_;
};
