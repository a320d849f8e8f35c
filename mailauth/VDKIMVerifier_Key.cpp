// VDKIMVerifier (Key): the key record a signature points at (RFC 6376 3.6.1, 6.1.2; RFC 8463),
// judged from the answer of its TXT lookup.

#include <algorithm>
#include <string>

#include "mailauth/VDKIMVerifier_private.h"

namespace {

// True when any element of the colon-separated value equals one of `wanted`; DKIMColonList drops
// blanks, so "sha1 : sha256" matches {"sha256"}. An empty value gives a single empty element,
// which none of the lists used here contains.
bool Lists(const std::string* list, std::initializer_list<std::string_view> wanted) {
  const std::vector<std::string> items = DKIMColonList(*list);
  return std::any_of(items.begin(), items.end(), [&](const std::string& item) {
    return std::find(wanted.begin(), wanted.end(), item) != wanted.end();
  });
}

// An outcome with no key: only the result and reason the signature gets.
VDKIMKeyOutcome Refused(VDKIMResult result, std::string reason) {
  VDKIMKeyOutcome outcome;
  outcome.result = result;
  outcome.reason = std::move(reason);
  return outcome;
}

}  // namespace

VDKIMKeyOutcome EvaluateDKIMKey(const VResult<std::vector<std::string>>& answer,
                                const VDKIMVerifier::Signature& signature) {
  if (!answer.ok()) {
    // Only the unknown-host status means the name does not exist, which is a permanent answer. Any
    // other failure, such as a timeout, may pass, so it is a temperror carrying the lookup's own
    // text.
    if (answer.status().text() == VDKIMVerifier::tUnknownHost) {
      return Refused(VDKIMResult::kPermError, "no key for signature");
    }
    return Refused(VDKIMResult::kTempError, "key lookup failed: " + answer.status().text());
  }
  // An answer with no records is judged like a missing name.
  if (answer.value().empty()) {
    return Refused(VDKIMResult::kPermError, "no key for signature");
  }
  // Several records at one name leave the choice to the verifier (RFC 6376 3.6.2.2): the
  // first is taken.
  const std::optional<VDKIMTagList> record = ParseDKIMTagList(answer.value().front());
  if (!record) {
    return Refused(VDKIMResult::kPermError, "key record does not parse");
  }
  const std::string* version = FindDKIMTag(*record, "v");
  if (version != nullptr && *version != "DKIM1") {
    return Refused(VDKIMResult::kPermError, "key record of an unknown version");
  }
  const std::string* hashes = FindDKIMTag(*record, "h");
  // Without h= any hash is allowed. With it, sha256 must be among the listed hashes: "sha1:sha256"
  // passes and "sha1" does not.
  if (hashes != nullptr && !Lists(hashes, {"sha256"})) {
    return Refused(VDKIMResult::kPermError, "key not for sha256");
  }
  const std::string* services = FindDKIMTag(*record, "s");
  if (services != nullptr && !Lists(services, {"*", "email"})) {
    return Refused(VDKIMResult::kPermError, "key not for email");
  }
  const std::string* keyType = FindDKIMTag(*record, "k");
  // Without k= the key is rsa. The type must then agree with a=: an rsa key serves only kRSA, and
  // an ed25519 key only kEd25519.
  const std::string type = keyType != nullptr ? *keyType : "rsa";
  if (type != "rsa" && type != "ed25519") {
    return Refused(VDKIMResult::kPermError, "unknown key type");
  }
  if ((type == "rsa") != (signature.algorithm == VDKIMAlgorithm::kRSA)) {
    return Refused(VDKIMResult::kPermError, "key type does not fit a=");
  }
  const std::string* publicKey = FindDKIMTag(*record, "p");
  if (publicKey == nullptr) {
    return Refused(VDKIMResult::kPermError, "key record without p= tag");
  }
  // A p= of nothing but blanks, the empty value included, is a revoked key, so the signature fails
  // rather than erroring.
  if (std::all_of(publicKey->begin(), publicKey->end(),
                  [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; })) {
    return Refused(VDKIMResult::kFail, "key revoked");
  }
  VResult<std::shared_ptr<const VDKIMKey>> key = VDKIMKey::FromPublicRecord(type, *publicKey);
  if (!key.ok()) {
    return Refused(VDKIMResult::kPermError, "key does not parse");
  }
  // signatureSize is in bytes, so a size of 128 gives 1024 bits. Only RSA keys are held to
  // kMinRSABits, and a shorter one gets a policy result.
  const std::size_t bits = key.value()->signatureSize() * 8;
  if (type == "rsa" && bits < VDKIMVerifier::kMinRSABits) {
    return Refused(VDKIMResult::kPolicy, "key too short (" + std::to_string(bits) + " bits)");
  }
  VDKIMKeyOutcome outcome;
  outcome.key = std::move(key.value());
  outcome.result = VDKIMResult::kPass;
  const std::string* flags = FindDKIMTag(*record, "t");
  // Only the flag "s" makes the identity strict; "y" and any other flag leave it false.
  outcome.strictIdentity = flags != nullptr && Lists(flags, {"s"});
  return outcome;
}
