// The renewal thread's part of a DANE key rollover: the next key made ahead and kept in the
// store, the mail host's records looked up, the first sight of the next key's record kept.

#include "acme/VACMERollover.h"

#include "core/VLog.h"

namespace {

// Returns the SPKI SHA-256 hex of a PEM key, or empty for an empty or unreadable PEM, which
// ChooseRenewalKey takes as no key.
std::string KeyDigest(const std::string& pem) {
  if (pem.empty())
    return {};
  VResult<std::shared_ptr<const VKeyPair>> key = VKeyPair::FromPEM(pem);
  return key.ok() ? key.value()->publicKeySHA256() : std::string();
}

}  // namespace

VRolloverPlan PlanRollover(VACMEStore& store, const std::string& name,
                           const std::string& currentKeyPEM, VKeyType keyType,
                           const VACMEHooks& hooks, std::time_t now) {
  std::optional<VACMENextKey> next = store.nextKey(name);
  const std::string currentDigest = KeyDigest(currentKeyPEM);
  // A missing or unreadable next key is replaced by a new one with no sighting, so the wait before
  // the switch starts over.
  if (!next || KeyDigest(next->keyPEM).empty()) {
    VResult<std::shared_ptr<const VKeyPair>> made = VKeyPair::Generate(keyType);
    if (!made.ok()) {
      ServerLog(kLogFailures, "ACME: no next key for %s: %s", name, made.status().text());
      return {};
    }
    next = VACMENextKey{made.value()->privateKeyPEM(), std::nullopt};
    // A save failure is only logged: this round still plans with the new key, but the next round,
    // finding none stored, makes another.
    if (VStatus saved = store.saveNextKey(name, *next); !saved.ok())
      ServerLog(kLogFailures, "ACME: next key for %s not kept: %s", name, saved.text());
  }
  // Without a TLSA lookup the next key is still made, but the order key follows the settings.
  if (!hooks.lookUpTLSA)
    return {};
  const VResult<VPublishedTLSA> published = hooks.lookUpTLSA(MailTLSAName(name));
  const VRenewalKeyChoice choice =
      ChooseRenewalKey(published, currentDigest, KeyDigest(next->keyPEM), next->seenSince, now);
  // The store is written only when the sighting changes, either first seen or forgotten, not at
  // every round.
  if (choice.nextSeenSince != next->seenSince) {
    if (choice.nextSeenSince)
      ServerLog(kLogMajor,
                "ACME: the next key's TLSA record of %s is published; it is used "
                "from the first renewal %ds from now",
                name, static_cast<int>(RolloverWait(published.ok() ? published.value().ttl : 0)));
    next->seenSince = choice.nextSeenSince;
    (void)store.saveNextKey(name, *next);  // a failure only delays the switch
  }
  switch (choice.key) {
    case VRenewalKey::kAsConfigured:
      return {};
    case VRenewalKey::kCurrent:
      return {currentKeyPEM, true, false};
    case VRenewalKey::kNext:
      return {next->keyPEM, false, true};
  }
  // Reached only for a value not listed above; such a value is treated as kAsConfigured.
  return {};
}

// The stored next key is spent only when its PEM text equals `keyPEM` exactly; otherwise it is
// kept.
void ForgetSpentNextKey(VACMEStore& store, const std::string& name, const std::string& keyPEM) {
  const std::optional<VACMENextKey> next = store.nextKey(name);
  if (next && next->keyPEM == keyPEM) {
    ServerLog(kLogMajor, "ACME: %s is served with its next key; a new next key is made", name);
    store.removeNextKey(name);
  }
}
