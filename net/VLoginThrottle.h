#pragma once
// VLoginThrottle: guessing passwords made slow for everyone who tries, on every way in
// (SMTP AUTH, POP3, IMAP, the password server, the web administration).
//
// Per client address: failed logins are counted in a window that starts with the first
// failure. Once "LoginFailureLimit" failures are counted, every further login from that
// address is refused at once, with the protocol's ordinary failure answer and without a
// password check, until the window ("LoginFailureWindow") has passed; the refusal is logged
// once per window and counted (zelmora_logins_throttled_total). Refused attempts are not
// counted, so the window never grows.
// Per account: past "AccountLoginFailureLimit" failures from all addresses in a window, each
// login of that account (right or wrong) waits "AccountLoginSlowdown" milliseconds before its
// check. It is never locked, so nobody can lock its owner out by guessing.
// Loopback and the configured client hosts are counted like any address unless
// "LoginThrottleExemptTrusted" says otherwise.
//
// Class operations; the state is process-wide under one leaf lock, held for a table lookup
// only. Any thread. The clock can be replaced for tests.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>

#include "core/VIPAddress.h"
#include "core/VMetrics.h"
#include "core/VSettingRule.h"
#include "core/VSettings.h"

class VLoginThrottle {
 public:
  using Clock = std::chrono::steady_clock::time_point (*)();

  // The reason of a throttled refusal in the protocols' logs (the client sees its
  // protocol's ordinary failure answer).
  static constexpr const char* tTooManyFailures = "too many failed logins from this address";
  static constexpr const char* keyLoginFailureLimit = "LoginFailureLimit";
  static constexpr const char* keyLoginFailureWindow = "LoginFailureWindow";
  static constexpr const char* keyAccountLoginFailureLimit = "AccountLoginFailureLimit";
  static constexpr const char* keyAccountLoginSlowdown = "AccountLoginSlowdown";
  static constexpr const char* keyLoginThrottleExemptTrusted = "LoginThrottleExemptTrusted";
  static constexpr std::int32_t kDefaultFailureLimit = 10;
  static constexpr std::int32_t kDefaultWindowSeconds = 300;
  static constexpr std::int32_t kDefaultAccountFailureLimit = 50;
  static constexpr std::int32_t kDefaultAccountSlowdownMilliseconds = 3000;
  // Addresses and accounts remembered at most; past it the expired ones go, then all.
  static constexpr std::size_t kRecordsMax = 100000;

  static constexpr VSettingRule ruleLoginFailureLimit =
      VSettingRule::Number(keyLoginFailureLimit, 0, 1000000);
  static constexpr VSettingRule ruleLoginFailureWindow =
      VSettingRule::Seconds(keyLoginFailureWindow, 1, 86400);
  static constexpr VSettingRule ruleAccountLoginFailureLimit =
      VSettingRule::Number(keyAccountLoginFailureLimit, 0, 1000000);
  static constexpr VSettingRule ruleAccountLoginSlowdown =
      VSettingRule::Number(keyAccountLoginSlowdown, 0, 60000);
  static constexpr VSettingRule ruleLoginThrottleExemptTrusted =
      VSettingRule::Switch(keyLoginThrottleExemptTrusted);
  static constexpr VSettingRule settingRules[] = {
      ruleLoginFailureLimit, ruleLoginFailureWindow, ruleAccountLoginFailureLimit,
      ruleAccountLoginSlowdown, ruleLoginThrottleExemptTrusted};

  // Registers the keys with the main settings.
  static void Init();
  static void GetSettings(VSettings& settings);
  // False, with every value kept, when one is out of range.
  static bool SetSettings(const VSettings& settings);

  // Whether a login from `address` is refused at once. The unspecified address (unknown)
  // never is. IPv6 addresses are counted by their /64, like the limits per address.
  static bool Refuses(const VIPAddress& address, VMetricProtocol protocol);
  // A refused login of the account named `account` (known or not) from `address`.
  static void CountFailure(const VIPAddress& address, std::string_view account);
  // How long a login of `account` waits before its check: 0 unless it is slowed.
  static std::chrono::milliseconds AccountDelay(std::string_view account);
  // Waits AccountDelay(account), ending early when `stopRequested` says so.
  static void SlowDown(std::string_view account, const std::function<bool()>& stopRequested);

  // Tests: the clock (nullptr: the steady clock), and forgetting every count and setting.
  static void SetClock(Clock clock);
  static void Reset();
};
