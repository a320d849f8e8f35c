#pragma once
// Which key a renewed certificate of the mail host gets while its zone publishes TLSA records
// for it (RFC 7671 8.1: publish the next key's record, wait until caches hold it, then
// switch). Pure: the renewal thread looks the records up and keeps the time in VACMEStore.

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "acme/VACMEHooks.h"
#include "acme/VACMEStore.h"
#include "core/VStatus.h"
#include "net/VDANEKeys.h"

enum class VRenewalKey {
  kAsConfigured,  // no TLSA records: a new key, or the same one with "ACMEReuseKey"
  kCurrent,       // keep the key in use: its record is what senders check
  kNext,          // move to the next key: its record has been published long enough
};

struct VRenewalKeyChoice {
  VRenewalKey key = VRenewalKey::kAsConfigured;
  // Since when the next key's record is known to be published (kept for the next round);
  // none while it is not.
  std::optional<std::time_t> nextSeenSince;
};

// The least wait between the first sight of the next key's record and the switch: two TTLs of
// the records (so caches that held the old set have let it go), and never less than a day.
std::time_t RolloverWait(std::uint32_t ttl);

// `published`: the lookup of "_25._tcp.<host>"; `currentKey` and `nextKey`: SPKI SHA-256 hex
// of the certificate's key and of the next key (empty: none); `nextSeenSince`: as the last
// round left it. A failed lookup keeps the current key: it cannot tell that a change is safe.
// Without a certificate yet, the next key is taken (its record is the one to publish).
VRenewalKeyChoice ChooseRenewalKey(const VResult<VPublishedTLSA>& published,
                                   std::string_view currentKey, std::string_view nextKey,
                                   std::optional<std::time_t> nextSeenSince, std::time_t now);

// ---- The renewal thread's side (VACMERollover_Plan.cpp) -------------------------------------

// What a round does about the key of the mail host's certificate `name`.
struct VRolloverPlan {
  std::string orderKeyPEM;   // the key of a new order; empty: as configured
  bool keepsKey = false;     // the key in use stays, whatever "ACMEKeyType" asks now
  bool movesToNext = false;  // the next key is used: once installed, a new next key is made
};
// Makes the next key when there is none (of `keyType`), asks `hooks.lookUpTLSA` for the mail
// host's records, keeps the time the next key's record was first seen, and chooses.
VRolloverPlan PlanRollover(VACMEStore& store, const std::string& name,
                           const std::string& currentKeyPEM, VKeyType keyType,
                           const VACMEHooks& hooks, std::time_t now);
// A certificate with the key `keyPEM` is served for `name`: when that is the next key, it is
// spent, and the next round makes a new one (whose record dns-records then shows).
void ForgetSpentNextKey(VACMEStore& store, const std::string& name, const std::string& keyPEM);
