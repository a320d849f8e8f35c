#pragma once
// VLoginThrottle: guessing passwords made slow for everyone who tries, on every way in
// (SMTP AUTH, POP3, IMAP, ManageSieve, the password server, the web pages).
//
// Failures are counted in windows ("LoginFailureWindow") that start with a first failure:
// per client address, per client address and account together, and per account.
// - An address with "LoginFailureLimit" failures (over all accounts) is refused at once, with
//   the protocol's ordinary failure answer and without a password check, for every account it
//   failed on in the window: a guesser stops, and so does a user who keeps mistyping. Another
//   account from that address (a neighbour behind the same NAT) is still checked, after
//   "AccountLoginSlowdown". Past "AddressLoginFailureLimit" failures the address is refused
//   for every account: a sprayer of one password over many names stops too.
// - An account with "AccountLoginFailureLimit" failures from all addresses is slowed, never
//   locked, so nobody can lock its owner out by guessing: its logins take turns, one per
//   "AccountLoginSlowdown", whatever the number of connections they come on; a login whose
//   turn lies further ahead than kTurnWaitMax is refused at once.
// Refusals are logged once per window and counted (zelmora_logins_throttled_total), slowed
// logins counted (zelmora_logins_slowed_total). Refused attempts are not counted as failures,
// so a window never grows.
// This machine's own addresses (loopback: a webmail here) and the configured client hosts
// speak for other people's clients: an address count would lock all of them out, and one per
// address and account would let anyone lock a user out of the webmail. So they are counted
// for their accounts only, unless "LoginThrottleExemptTrusted" is NO. The unspecified address
// is never exempt: it is no host's own.
//
// Class operations; the state is process-wide under one leaf lock, held for table lookups
// only. Any thread. The clock can be replaced for tests.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>

#include "core/VIPAddress.h"
#include "core/VMetrics.h"
#include "core/VSettingRule.h"
#include "core/VSettings.h"
#include "core/VStatus.h"

class VLoginThrottle {
 public:
  using Clock = std::chrono::steady_clock::time_point (*)();

  // The reasons of a throttled refusal in the protocols' logs (the client sees its
  // protocol's ordinary failure answer).
  static constexpr const char* tTooManyFailures = "too many failed logins from this address";
  static constexpr const char* tTooManyWaiting =
      "too many logins of this account waiting for their turn";
  static constexpr const char* tStopped = "the session ended while the login waited";
  static constexpr const char* keyLoginFailureLimit = "LoginFailureLimit";
  static constexpr const char* keyAddressLoginFailureLimit = "AddressLoginFailureLimit";
  static constexpr const char* keyLoginFailureWindow = "LoginFailureWindow";
  static constexpr const char* keyAccountLoginFailureLimit = "AccountLoginFailureLimit";
  static constexpr const char* keyAccountLoginSlowdown = "AccountLoginSlowdown";
  static constexpr const char* keyLoginThrottleExemptTrusted = "LoginThrottleExemptTrusted";
  static constexpr std::int32_t kDefaultFailureLimit = 10;
  static constexpr std::int32_t kDefaultAddressFailureLimit = 100;
  static constexpr std::int32_t kDefaultWindowSeconds = 300;
  static constexpr std::int32_t kDefaultAccountFailureLimit = 50;
  static constexpr std::int32_t kDefaultAccountSlowdownMilliseconds = 3000;
  static constexpr bool kDefaultExemptTrusted = true;
  // How far ahead a slowed account's login may be given its turn (at least one slowdown).
  static constexpr std::chrono::seconds kTurnWaitMax{15};
  // Records kept per table (addresses, address and account, accounts); past it the oldest
  // window goes first, expired or not.
  static constexpr std::size_t kRecordsMax = 100000;

  static constexpr VSettingRule ruleLoginFailureLimit =
      VSettingRule::Number(keyLoginFailureLimit, 0, 1000000);
  static constexpr VSettingRule ruleAddressLoginFailureLimit =
      VSettingRule::Number(keyAddressLoginFailureLimit, 0, 1000000);
  static constexpr VSettingRule ruleLoginFailureWindow =
      VSettingRule::Seconds(keyLoginFailureWindow, 1, 86400);
  static constexpr VSettingRule ruleAccountLoginFailureLimit =
      VSettingRule::Number(keyAccountLoginFailureLimit, 0, 1000000);
  static constexpr VSettingRule ruleAccountLoginSlowdown =
      VSettingRule::Number(keyAccountLoginSlowdown, 0, 60000);
  static constexpr VSettingRule ruleLoginThrottleExemptTrusted =
      VSettingRule::Switch(keyLoginThrottleExemptTrusted);
  static constexpr VSettingRule settingRules[] = {
      ruleLoginFailureLimit,        ruleAddressLoginFailureLimit, ruleLoginFailureWindow,
      ruleAccountLoginFailureLimit, ruleAccountLoginSlowdown,     ruleLoginThrottleExemptTrusted};

  // Registers the keys with the main settings.
  static void Init();
  static void GetSettings(VSettings& settings);
  // False, with every value kept, when one is out of range.
  static bool SetSettings(const VSettings& settings);

  // What a login of `account` from `address` gets before its password check.
  struct Admission {
    const char* refusal = nullptr;      // refused at once, for this reason; null: checked
    std::chrono::milliseconds wait{0};  // checked after this wait (its turn)
  };
  // Decides a login and books its turn when its account is slowed: call once per login.
  // IPv6 addresses are counted by their /64, like the limits per address. Logs and counts
  // refusals and slowed logins.
  static Admission Decide(const VIPAddress& address, std::string_view account,
                          VMetricProtocol protocol);
  // Decide, then its wait, ending early when `stopRequested` says so. An error (one of the
  // reasons above, for the log) when the login is refused: the caller answers with its
  // protocol's ordinary failure and counts nothing.
  static VStatus Admit(const VIPAddress& address, std::string_view account,
                       VMetricProtocol protocol, const std::function<bool()>& stopRequested);
  // A refused login of the account named `account` (known or not) from `address`.
  static void CountFailure(const VIPAddress& address, std::string_view account);

  // Tests: the clock (nullptr: the steady clock), and forgetting every count and setting.
  static void SetClock(Clock clock);
  static void Reset();
};
