/*
 * Counts failed logins per address group and per account, each in a fixed window that starts at
 * its first failure, in process-wide state guarded by one mutex. CountFailure adds a failure to
 * both records; Refuses turns an address away once its group has reached the limit within the
 * window; AccountDelay and SlowDown make logins of an account wait once that account has reached
 * its own limit. Limits come from the main settings through GetSettings and SetSettings,
 * registered by Init. SetClock swaps the time source and Reset restores default limits and forgets
 * every record.
 */
#include "net/VLoginThrottle.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <unordered_map>

#include "core/VGeneralSettings.h"
#include "core/VLog.h"
#include "core/VLoginFailure.h"
#include "core/VText.h"
#include "core/VUtilities_Text.h"
#include "net/VIPLists.h"

namespace {

using TimePoint = std::chrono::steady_clock::time_point;

// A failureLimit or accountFailureLimit of 0 turns that check off in Refuses, CountFailure and
// AccountDelay.
struct Limits {
  std::int32_t failureLimit = VLoginThrottle::kDefaultFailureLimit;
  std::int32_t windowSeconds = VLoginThrottle::kDefaultWindowSeconds;
  std::int32_t accountFailureLimit = VLoginThrottle::kDefaultAccountFailureLimit;
  std::int32_t accountSlowdown = VLoginThrottle::kDefaultAccountSlowdownMilliseconds;
  bool exemptTrusted = false;
};

// The failures of one address or account in the window that began with the first of them.
struct Record {
  // Set at the first failure; the window does not slide, so later failures do not extend it.
  TimePoint windowStart;
  std::int32_t failures = 0;
  bool logged = false;  // the refusal or slowdown of this window was logged
};

struct State {
  std::mutex mutex;  // a leaf
  Limits limits;
  // IPv6 addresses with the same limitGroup() share one record, which is logged as that group with
  // /64.
  std::unordered_map<VIPAddress, Record, VIPAddress::Hash> addresses;  // by limitGroup()
  std::unordered_map<std::string, Record> accounts;
};

State& TheState() {
  static State state;
  return state;
}

// Atomic so that SetClock can replace the clock while other threads call Now.
std::atomic<VLoginThrottle::Clock> theClock{nullptr};

TimePoint Now() {
  const VLoginThrottle::Clock clock = theClock.load();
  return clock != nullptr ? clock() : std::chrono::steady_clock::now();
}

// The record of `key` for a failure at `now`, its window begun anew when the old one ended.
template <typename Key, typename Hash>
Record& CurrentRecord(std::unordered_map<Key, Record, Hash>& table, const Key& key, TimePoint now,
                      std::chrono::seconds window) {
  // The cap applies only when a new key would be added: ended windows are dropped first, and if
  // the table is still full every record is cleared, losing all counts.
  if (table.size() >= VLoginThrottle::kRecordsMax && !table.contains(key)) {
    std::erase_if(
        table, [now, window](const auto& item) { return now - item.second.windowStart >= window; });
    if (table.size() >= VLoginThrottle::kRecordsMax) {
      table.clear();  // a flood of distinct names or addresses: start again, never grow
    }
  }
  Record& record = table[key];
  // A brand-new record has no failures; a record whose window has ended starts over with a count
  // of 0 and logging allowed again.
  if (record.failures == 0 || now - record.windowStart >= window) {
    record = Record{now, 0, false};
  }
  return record;
}

// The record of `key` while its window lasts; null when there is none or it has ended.
template <typename Key, typename Hash>
Record* LiveRecord(std::unordered_map<Key, Record, Hash>& table, const Key& key, TimePoint now,
                   std::chrono::seconds window) {
  // Reading also removes a record whose window has ended, so lookups keep the table small.
  const auto found = table.find(key);
  if (found == table.end()) {
    return nullptr;
  }
  if (now - found->second.windowStart >= window) {
    table.erase(found);
    return nullptr;
  }
  return &found->second;
}

std::string AccountKey(std::string_view account) {
  // At most kAddressStringMax characters, lower-cased, so account names differing only in case
  // share one record.
  return LowerCased(account.substr(0, kAddressStringMax));
}

// Asked before the lock is taken: the IP lists have locks of their own.
bool Exempt(const VIPAddress& address, bool exemptTrusted) {
  // An unspecified address is always exempt; local and client addresses are exempt only when the
  // trusted exemption is on.
  return address.isUnspecified() || (exemptTrusted && (VIPLists::isLocalIPAddress(address) ||
                                                       VIPLists::isClientAddress(address)));
}

bool ExemptTrusted() {
  State& state = TheState();
  std::lock_guard<std::mutex> guard(state.mutex);
  return state.limits.exemptTrusted;
}

}  // namespace

void VLoginThrottle::Init() {
  RegisterMainSettingsKeeper({"LoginThrottle", &GetSettings, &SetSettings});
}

// Copies the limits under the lock and writes the settings after releasing it.
void VLoginThrottle::GetSettings(VSettings& settings) {
  State& state = TheState();
  Limits limits;
  {
    std::lock_guard<std::mutex> guard(state.mutex);
    limits = state.limits;
  }
  settings.addInt(limits.failureLimit, keyLoginFailureLimit);
  settings.addTimeDelta(limits.windowSeconds, keyLoginFailureWindow);
  settings.addInt(limits.accountFailureLimit, keyAccountLoginFailureLimit);
  settings.addInt(limits.accountSlowdown, keyAccountLoginSlowdown);
  settings.addBoolean(limits.exemptTrusted, keyLoginThrottleExemptTrusted);
}

// Parses into a copy: one invalid value keeps all the old limits, while missing keys keep their
// current values.
bool VLoginThrottle::SetSettings(const VSettings& settings) {
  State& state = TheState();
  Limits limits;
  {
    std::lock_guard<std::mutex> guard(state.mutex);
    limits = state.limits;
  }
  // Each getter leaves its value alone when the key is missing.
  if (!settings.getInt(limits.failureLimit, ruleLoginFailureLimit) ||
      !settings.getTimeDelta(limits.windowSeconds, ruleLoginFailureWindow) ||
      !settings.getInt(limits.accountFailureLimit, ruleAccountLoginFailureLimit) ||
      !settings.getInt(limits.accountSlowdown, ruleAccountLoginSlowdown) ||
      !settings.getBoolean(limits.exemptTrusted, ruleLoginThrottleExemptTrusted)) {
    ServerLog(kLogCrashesOnly,
              "the login throttle settings are not valid; the previous ones "
              "are kept");
    return false;
  }
  std::lock_guard<std::mutex> guard(state.mutex);
  state.limits = limits;
  return true;
}

// Only checks and never counts. Example: limit 5, window 300 seconds, five failures starting at
// t=0; at t=120.4 the address is refused and left is ceil(179.6) = 180 seconds.
bool VLoginThrottle::Refuses(const VIPAddress& address, VMetricProtocol protocol) {
  if (Exempt(address, ExemptTrusted())) {
    return false;
  }
  State& state = TheState();
  const TimePoint now = Now();
  bool logNow = false;
  std::int32_t failures = 0;
  std::chrono::seconds left{0};
  {
    std::lock_guard<std::mutex> guard(state.mutex);
    const std::chrono::seconds window(state.limits.windowSeconds);
    Record* record = LiveRecord(state.addresses, address.limitGroup(), now, window);
    if (state.limits.failureLimit == 0 || record == nullptr ||
        record->failures < state.limits.failureLimit) {
      return false;
    }
    // Only the first refusal in a window is logged; each refusal is still counted in the metrics.
    logNow = !record->logged;
    record->logged = true;
    failures = record->failures;
    left = std::chrono::ceil<std::chrono::seconds>(record->windowStart + window - now);
  }
  VMetrics::CountThrottledLogin(protocol);
  if (logNow) {
    ServerLog(kLogFailures,
              "logins from %i refused for %d seconds: %d failed logins (login throttle)",
              address.isIPv6() ? address.limitGroup().text() + "/64" : address.text(),
              static_cast<std::int32_t>(left.count()), failures);
  }
  return true;
}

void VLoginThrottle::CountFailure(const VIPAddress& address, std::string_view account) {
  // An exempt address adds nothing to its own record, but its failure still counts against the
  // account.
  const bool exempt = Exempt(address, ExemptTrusted());
  State& state = TheState();
  const TimePoint now = Now();
  const std::string accountKey = AccountKey(account);
  bool slowedNow = false;
  {
    std::lock_guard<std::mutex> guard(state.mutex);
    const std::chrono::seconds window(state.limits.windowSeconds);
    if (!exempt && state.limits.failureLimit > 0) {
      Record& record = CurrentRecord(state.addresses, address.limitGroup(), now, window);
      if (record.failures >= state.limits.failureLimit) {
        return;  // refused at once, unchecked: no failure of the address nor the account
      }
      ++record.failures;
    }
    if (state.limits.accountFailureLimit > 0 && !accountKey.empty()) {
      Record& record = CurrentRecord(state.accounts, accountKey, now, window);
      // The count stops at the limit. Example: with a limit of 3 the third failure sets 3 and logs
      // the slowdown once; a fourth leaves 3 and logs nothing.
      record.failures = std::min(record.failures + 1, state.limits.accountFailureLimit);
      if (record.failures == state.limits.accountFailureLimit && !record.logged) {
        record.logged = true;
        slowedNow = true;
      }
    }
  }
  if (slowedNow) {
    ServerLog(kLogFailures, "logins of account '%s' are slowed: too many failed logins",
              accountKey);
  }
}

// Returns the configured slowdown only while the account's window is live and its count has
// reached the limit, and 0 otherwise.
std::chrono::milliseconds VLoginThrottle::AccountDelay(std::string_view account) {
  State& state = TheState();
  const TimePoint now = Now();
  const std::string accountKey = AccountKey(account);
  std::lock_guard<std::mutex> guard(state.mutex);
  const std::chrono::seconds window(state.limits.windowSeconds);
  Record* record = LiveRecord(state.accounts, accountKey, now, window);
  if (state.limits.accountFailureLimit == 0 || record == nullptr ||
      record->failures < state.limits.accountFailureLimit) {
    return std::chrono::milliseconds(0);
  }
  return std::chrono::milliseconds(state.limits.accountSlowdown);
}

void VLoginThrottle::SlowDown(std::string_view account,
                              const std::function<bool()>& stopRequested) {
  // The delay is computed under the lock, but the wait happens after it is released, starting now,
  // with stopRequested passed to WaitUntilDue.
  const std::chrono::milliseconds delay = AccountDelay(account);
  if (delay.count() > 0) {
    VMetrics::CountSlowedLogin();
    VLoginFailure::WaitUntilDue(std::chrono::steady_clock::now(), delay, stopRequested);
  }
}

// A null clock makes Now fall back to steady_clock.
void VLoginThrottle::SetClock(Clock clock) {
  theClock = clock;
}

void VLoginThrottle::Reset() {
  State& state = TheState();
  std::lock_guard<std::mutex> guard(state.mutex);
  state.limits = Limits();
  state.addresses.clear();
  state.accounts.clear();
}
