#include "acme/VACMERollover.h"

#include <algorithm>

namespace {

constexpr std::time_t kDaySeconds = 24 * 3600;

}  // namespace

std::time_t RolloverWait(std::uint32_t ttl) {
  return std::max<std::time_t>(2 * static_cast<std::time_t>(ttl), kDaySeconds);
}

VRenewalKeyChoice ChooseRenewalKey(const VResult<VPublishedTLSA>& published,
                                   std::string_view currentKey, std::string_view nextKey,
                                   std::optional<std::time_t> nextSeenSince, std::time_t now) {
  if (!published.ok()) {
    return {currentKey.empty() ? VRenewalKey::kAsConfigured : VRenewalKey::kCurrent, nextSeenSince};
  }
  const std::vector<VTLSARecord>& records = published.value().records;
  if (records.empty()) {
    return {VRenewalKey::kAsConfigured, std::nullopt};
  }
  // The first certificate takes the next key, whose record dns-records has shown all along;
  // until it is published the install is refused and retried with the same key.
  if (currentKey.empty()) {
    return {VRenewalKey::kNext, TLSANamesKey(records, nextKey)
                                    ? std::optional<std::time_t>(nextSeenSince.value_or(now))
                                    : std::nullopt};
  }
  if (!TLSANamesKey(records, nextKey)) {
    return {currentKey.empty() ? VRenewalKey::kAsConfigured : VRenewalKey::kCurrent, std::nullopt};
  }
  const std::time_t seen = nextSeenSince.value_or(now);
  // With the current key no longer published, its certificate fails every check already:
  // nothing is gained by waiting.
  if (!TLSANamesKey(records, currentKey) || now - seen >= RolloverWait(published.value().ttl)) {
    return {VRenewalKey::kNext, seen};
  }
  return {VRenewalKey::kCurrent, seen};
}
