// The three ways of proving control of a name: an HTTP answer on port 80 (HTTP-01), a TLS
// certificate for "acme-tls/1" handshakes on port 443 (TLS-ALPN-01), a TXT record (DNS-01,
// through the installed DNS update hook).

#include "acme/VACMEClient.h"

#include "acme/VACMEChallenges.h"
#include "acme/VACMEClient_private.h"
#include "core/VLog.h"
#include "crypto/VChallengeCertificate.h"
#include "crypto/VDigest.h"
#include "crypto/VJWS.h"
#include "net/VTLSChallenge.h"

namespace {

std::string DNSRecordName(const std::string& name) {
  return "_acme-challenge." + name;
}

}  // namespace

// The token, a dot, and the account key's thumbprint. Needs accountKey_, which ensureAccount loads
// before any order is placed.
std::string VACMEClient::keyAuthorization(const std::string& token) const {
  return token + "." + accountKey_->thumbprint();
}

VStatus VACMEClient::prepareChallenge(const std::string& name, const std::string& token) {
  const std::string answer = keyAuthorization(token);
  switch (config_.challenge) {
    case VACMEChallengeType::kHTTP01:
      // HTTP-01 serves the key authorization itself, looked up by token through VACMEChallenges.
      VACMEChallenges::Set(token, answer);
      return VStatus::OK();
    case VACMEChallengeType::kTLSALPN01: {
      VResult<VChallengeCertificate> made = MakeALPNChallengeCertificate(name, answer);
      if (!made.ok())
        return made.status();
      // TLS-ALPN-01 keys its answer by name rather than by token.
      return VTLSChallenge::Set(name, made.value().certificatePEM, made.value().keyPEM);
    }
    case VACMEChallengeType::kDNS01:
      if (!hooks_.setTXT)
        return VStatus::Error(tNoDNSUpdates);
      // DNS-01 publishes the base64url SHA-256 of the key authorization as a TXT record at
      // "_acme-challenge." plus the name.
      return hooks_.setTXT(DNSRecordName(name), Base64URLEncode(VSHA256::Of(answer)));
  }
  // Reached only for a value outside the three enumerators.
  return VStatus::Error("unknown challenge type");
}

void VACMEClient::withdrawChallenge(const std::string& name, const std::string& token) {
  switch (config_.challenge) {
    case VACMEChallengeType::kHTTP01:
      VACMEChallenges::Remove(token);
      break;
    case VACMEChallengeType::kTLSALPN01:
      VTLSChallenge::Remove(name);
      break;
    case VACMEChallengeType::kDNS01:
      // Without a delete hook the record stays in place. A failed removal is only logged, since
      // this method returns nothing. The value is recomputed from the token so that it matches
      // what prepareChallenge set.
      if (hooks_.deleteTXT) {
        const std::string value = Base64URLEncode(VSHA256::Of(keyAuthorization(token)));
        if (VStatus removed = hooks_.deleteTXT(DNSRecordName(name), value); !removed.ok())
          ServerLog(kLogProblems, "ACME: TXT record %s not removed: %s", DNSRecordName(name),
                    removed.text());
      }
      break;
  }
}
