/*
 * Decides, before a password check, whether a login is refused, checked at once or checked after a
 * wait, and counts failed logins per address group, per address-and-account pair and per account.
 * All counts and limits live in one process-wide State behind one mutex. Decide and CountFailure
 * each ask about exemption before taking that lock, do their table work under it, and log after
 * releasing it. JudgeAddress applies the address limits and BookTurn hands out a slowed account's
 * turns. Settings are copied out, changed and stored back whole.
 */
#include "auth/VLoginThrottle.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <string>

#include "auth/VIPLists.h"
#include "auth/VLoginThrottle_private.h"
#include "core/VGeneralSettings.h"
#include "core/VLog.h"
#include "core/VLoginFailure.h"
#include "core/VText.h"
#include "core/VUtilities_Text.h"

namespace {

using loginthrottle::AddressAndAccount;
using loginthrottle::Record;
using loginthrottle::RecordTable;
using loginthrottle::TimePoint;

// Starts at the header's defaults; Reset puts these back.
struct Limits {
  std::int32_t failureLimit = VLoginThrottle::kDefaultFailureLimit;
  std::int32_t addressFailureLimit = VLoginThrottle::kDefaultAddressFailureLimit;
  std::int32_t windowSeconds = VLoginThrottle::kDefaultWindowSeconds;
  std::int32_t accountFailureLimit = VLoginThrottle::kDefaultAccountFailureLimit;
  std::int32_t accountSlowdown = VLoginThrottle::kDefaultAccountSlowdownMilliseconds;
  bool exemptTrusted = VLoginThrottle::kDefaultExemptTrusted;
};

// How far an address's throttling has gone in its window, as its record logs it.
enum Level : std::int32_t { kFree = 0, kThrottled = 1, kClosed = 2 };

// Each table is capped at kRecordsMax records, so memory stays bounded however many addresses or
// names fail.
struct State {
  std::mutex mutex;  // a leaf
  Limits limits;
  RecordTable<VIPAddress, VIPAddress::Hash> addresses{VLoginThrottle::kRecordsMax};
  RecordTable<AddressAndAccount, AddressAndAccount::Hash> pairs{VLoginThrottle::kRecordsMax};
  RecordTable<std::string> accounts{VLoginThrottle::kRecordsMax};
};

// A function-local static is built on first use, with thread-safe initialisation, whichever thread
// calls first.
State& TheState() {
  static State state;
  return state;
}

// Atomic, so a test can swap the clock while other threads read it through Now.
std::atomic<VLoginThrottle::Clock> theClock{nullptr};

TimePoint Now() {
  const VLoginThrottle::Clock clock = theClock.load();
  return clock != nullptr ? clock() : std::chrono::steady_clock::now();
}

// Truncated, then lower-cased, so "Carol", "carol" and "CAROL" share one record. An empty account
// gives an empty key, which CountFailure leaves out of the account table.
std::string AccountKey(std::string_view account) {
  return LowerCased(account.substr(0, kAddressStringMax));
}

// IPv6 is logged as its limit group with "/64", matching how it is counted.
std::string AddressText(const VIPAddress& address) {
  return address.isIPv6() ? address.limitGroup().text() + "/64" : address.text();
}

// Asked before the lock is taken: the IP lists have locks of their own. The unspecified
// address is what a failed address conversion gives: never a reason to trust.
bool Exempt(const VIPAddress& address) {
  // Only the flag is read under the lock; the IP list checks run after it is released, so this
  // lock is never held together with theirs.
  bool exemptTrusted = false;
  {
    State& state = TheState();
    std::lock_guard<std::mutex> guard(state.mutex);
    exemptTrusted = state.limits.exemptTrusted;
  }
  return exemptTrusted && !address.isUnspecified() &&
         (VIPLists::isLocalIPAddress(address) || VIPLists::isClientAddress(address));
}

// What the address limits say about a login; called with the lock held.
struct AddressVerdict {
  Level level = kFree;
  bool refused = false;
  bool logNow = false;  // the first of this level in the window
  std::int32_t failures = 0;
  std::chrono::seconds left{0};
};

// Example with limits 10 and 100: 0–9 failures are free, 10–99 throttled, 100 or more closed.
AddressVerdict JudgeAddress(State& state, const VIPAddress& group, const std::string& accountKey,
                            TimePoint now) {
  AddressVerdict verdict;
  const Limits& limits = state.limits;
  const std::chrono::seconds window(limits.windowSeconds);
  Record* record = state.addresses.live(group, now, window);
  // A limit of 0 turns the address checks off. A record whose window has ended counts as none,
  // because live erases it.
  if (limits.failureLimit == 0 || record == nullptr || record->failures < limits.failureLimit) {
    return verdict;
  }
  verdict.failures = record->failures;
  // Rounded up: a window of 300 s begun 269.5 s ago leaves 31 s.
  verdict.left = std::chrono::ceil<std::chrono::seconds>(record->windowStart + window - now);
  // An addressFailureLimit of 0 means the address is never closed, only throttled.
  if (limits.addressFailureLimit > 0 && record->failures >= limits.addressFailureLimit) {
    verdict.level = kClosed;
    verdict.refused = true;
  } else {
    verdict.level = kThrottled;
    // The accounts it failed on are refused; the others only slowed.
    verdict.refused = state.pairs.live({group, accountKey}, now, window) != nullptr;
  }
  // A fresh window starts at loggedLevel 0, so each level is logged at most once per window, and a
  // rise from throttled to closed is logged again.
  verdict.logNow = record->loggedLevel < verdict.level;
  record->loggedLevel = std::max<std::int32_t>(record->loggedLevel, verdict.level);
  return verdict;
}

// Books the next turn of a slowed account; nullopt when it lies too far ahead. Called with
// the lock held.
std::optional<std::chrono::milliseconds> BookTurn(State& state, const std::string& accountKey,
                                                  TimePoint now) {
  const Limits& limits = state.limits;
  Record* record = state.accounts.live(accountKey, now, std::chrono::seconds(limits.windowSeconds));
  if (limits.accountFailureLimit == 0 || record == nullptr ||
      record->failures < limits.accountFailureLimit) {
    return std::chrono::milliseconds(0);
  }
  const std::chrono::milliseconds slowdown(limits.accountSlowdown);
  // Turns queue behind the last one given. With a 3000 ms slowdown and five logins at one instant,
  // the waits are 3000, 6000 … 15000 ms.
  const TimePoint turn = std::max(now, record->lastTurn) + slowdown;
  // The bound is at least one slowdown, so a 60000 ms slowdown still grants one turn. In the
  // example above, a sixth login at 18000 ms exceeds 15000 and is refused.
  if (turn - now >
      std::max<std::chrono::steady_clock::duration>(VLoginThrottle::kTurnWaitMax, slowdown)) {
    return std::nullopt;
  }
  // Only a granted turn moves lastTurn; a refused login reserves nothing.
  record->lastTurn = turn;
  return std::chrono::ceil<std::chrono::milliseconds>(turn - now);
}

void LogAddressVerdict(const VIPAddress& address, const AddressVerdict& verdict) {
  if (!verdict.logNow) {
    return;
  }
  if (verdict.level == kClosed) {
    ServerLog(
        kLogFailures, "logins from %i refused for %d seconds: %d failed logins (login throttle)",
        AddressText(address), static_cast<std::int32_t>(verdict.left.count()), verdict.failures);
  } else {
    ServerLog(kLogFailures,
              "logins from %i throttled for %d seconds: %d failed logins; the accounts it failed "
              "on are refused, the others slowed (login throttle)",
              AddressText(address), static_cast<std::int32_t>(verdict.left.count()),
              verdict.failures);
  }
}

}  // namespace

void VLoginThrottle::Init() {
  RegisterMainSettingsKeeper({"LoginThrottle", &GetSettings, &SetSettings});
}

// Limits are copied under the lock so the settings are written without holding it.
void VLoginThrottle::GetSettings(VSettings& settings) {
  State& state = TheState();
  Limits limits;
  {
    std::lock_guard<std::mutex> guard(state.mutex);
    limits = state.limits;
  }
  settings.addInt(limits.failureLimit, keyLoginFailureLimit);
  settings.addInt(limits.addressFailureLimit, keyAddressLoginFailureLimit);
  settings.addTimeDelta(limits.windowSeconds, keyLoginFailureWindow);
  settings.addInt(limits.accountFailureLimit, keyAccountLoginFailureLimit);
  settings.addInt(limits.accountSlowdown, keyAccountLoginSlowdown);
  settings.addBoolean(limits.exemptTrusted, keyLoginThrottleExemptTrusted);
}

// Starts from the current limits, so keys missing from `settings` keep their values. The result is
// stored only after every getter succeeds, so one bad value changes nothing.
bool VLoginThrottle::SetSettings(const VSettings& settings) {
  State& state = TheState();
  Limits limits;
  {
    std::lock_guard<std::mutex> guard(state.mutex);
    limits = state.limits;
  }
  // Each getter leaves its value alone when the key is missing.
  if (!settings.getInt(limits.failureLimit, ruleLoginFailureLimit) ||
      !settings.getInt(limits.addressFailureLimit, ruleAddressLoginFailureLimit) ||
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

VLoginThrottle::Admission VLoginThrottle::Decide(const VIPAddress& address,
                                                 std::string_view account,
                                                 VMetricProtocol protocol) {
  const bool exempt = Exempt(address);
  State& state = TheState();
  const TimePoint now = Now();
  const std::string accountKey = AccountKey(account);
  AddressVerdict verdict;
  std::optional<std::chrono::milliseconds> turn;
  std::chrono::milliseconds slowdown{0};
  {
    std::lock_guard<std::mutex> guard(state.mutex);
    // Exempt addresses skip only the address limits; the account slowdown still applies to them.
    if (!exempt) {
      verdict = JudgeAddress(state, address.limitGroup(), accountKey, now);
    }
    // A login refused by its address books no turn, so it does not push back the turns of others.
    if (!verdict.refused) {
      turn = BookTurn(state, accountKey, now);
      slowdown = std::chrono::milliseconds(state.limits.accountSlowdown);
    }
  }
  LogAddressVerdict(address, verdict);
  Admission admission;
  // No turn means the queue reaches too far ahead: tTooManyWaiting.
  if (verdict.refused || !turn) {
    VMetrics::CountThrottledLogin(protocol);
    admission.refusal = verdict.refused ? tTooManyFailures : tTooManyWaiting;
    return admission;
  }
  // A throttled address waits for a login of another account as long as a slowed account
  // does; the turn of a slowed account already includes it.
  admission.wait = verdict.level == kThrottled ? std::max(*turn, slowdown) : *turn;
  if (admission.wait.count() > 0) {
    VMetrics::CountSlowedLogin();
  }
  return admission;
}

VStatus VLoginThrottle::Admit(const VIPAddress& address, std::string_view account,
                              VMetricProtocol protocol,
                              const std::function<bool()>& stopRequested) {
  const Admission admission = Decide(address, account, protocol);
  if (admission.refusal != nullptr) {
    return VStatus::Error(admission.refusal);
  }
  if (admission.wait.count() > 0) {
    // The wait runs on the real steady clock, not the replaceable one.
    VLoginFailure::WaitUntilDue(std::chrono::steady_clock::now(), admission.wait, stopRequested);
    // Checked after the wait, so an early end is reported as tStopped rather than admitted.
    if (stopRequested()) {
      return VStatus::Error(tStopped);
    }
  }
  return VStatus::OK();
}

void VLoginThrottle::CountFailure(const VIPAddress& address, std::string_view account) {
  const bool exempt = Exempt(address);
  State& state = TheState();
  const TimePoint now = Now();
  const std::string accountKey = AccountKey(account);
  bool slowedNow = false;
  {
    std::lock_guard<std::mutex> guard(state.mutex);
    const Limits& limits = state.limits;
    const std::chrono::seconds window(limits.windowSeconds);
    // The pair is counted together with its address group, so JudgeAddress can tell which accounts
    // this address failed on.
    if (!exempt && limits.failureLimit > 0) {
      const VIPAddress group = address.limitGroup();
      ++state.addresses.current(group, now, window).failures;
      ++state.pairs.current({group, accountKey}, now, window).failures;
    }
    if (limits.accountFailureLimit > 0 && !accountKey.empty()) {
      Record& record = state.accounts.current(accountKey, now, window);
      // Clamped at the limit, so endless failures cannot push the count past it or overflow it.
      record.failures = std::min(record.failures + 1, limits.accountFailureLimit);
      // loggedLevel marks that this window's slowdown was logged; a new window starts it at 0
      // again.
      if (record.failures == limits.accountFailureLimit && record.loggedLevel == 0) {
        record.loggedLevel = 1;
        slowedNow = true;
      }
    }
  }
  if (slowedNow) {
    ServerLog(kLogFailures, "logins of account '%s' are slowed: too many failed logins",
              accountKey);
  }
}

void VLoginThrottle::SetClock(Clock clock) {
  theClock = clock;
}

// The clock is left as set; tests reset it with SetClock(nullptr).
void VLoginThrottle::Reset() {
  State& state = TheState();
  std::lock_guard<std::mutex> guard(state.mutex);
  state.limits = Limits();
  state.addresses.clear();
  state.pairs.clear();
  state.accounts.clear();
}
