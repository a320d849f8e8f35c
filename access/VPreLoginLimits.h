#pragma once
// VPreLoginLimits: what an access module allows a connection that has not logged in yet:
// "PreLoginTimeOut" (seconds it may stay silent), "MaxPreLoginTime" (seconds it may take to
// log in at all, however busy it keeps the server), and a share of each of the module's
// listeners: such sessions hold at most half of its channels, so that connections that never
// log in cannot turn real users away. IMAP, POP3 and ManageSieve own one each; a session
// keeps its side of it in a VPreLoginWindow.
//
// Threads: settings change on the main or an HTTP thread; sessions read the times and enter
// and leave the counts on their own threads. countLock_ (a leaf) guards the counts.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "core/VSettingRule.h"

class VSettings;
class VStreamDispatch;

class VPreLoginLimits {
 public:
  static constexpr const char* keyPreLoginTimeOut = "PreLoginTimeOut";
  static constexpr const char* keyMaxPreLoginTime = "MaxPreLoginTime";
  static constexpr std::int32_t kDefaultPreLoginTimeOut = 60;
  static constexpr std::int32_t kDefaultMaxPreLoginTime = 300;
  static constexpr VSettingRule rulePreLoginTimeOut =
      VSettingRule::Seconds(keyPreLoginTimeOut, 1, 1800);
  static constexpr VSettingRule ruleMaxPreLoginTime =
      VSettingRule::Seconds(keyMaxPreLoginTime, 1, 3600);
  static constexpr VSettingRule settingRules[] = {rulePreLoginTimeOut, ruleMaxPreLoginTime};

  struct Times {
    std::int32_t timeOut = kDefaultPreLoginTimeOut;  // seconds of silence
    std::int32_t maxTime = kDefaultMaxPreLoginTime;  // seconds until the login
  };
  // The two times of a module's settings: the defaults for nullptr or a missing key; none
  // when a value is out of range.
  static std::optional<Times> Read(const VSettings* settings);
  void apply(const Times& times);
  void addSettings(VSettings& settings) const;
  Times times() const;

  // A new session of `dispatcher` (one of the module's listeners) that has not logged in:
  // false when such sessions hold half of its channels already (at least one is let in).
  // Each true is paired with one leave.
  bool enter(const VStreamDispatch& dispatcher);
  void leave(const VStreamDispatch& dispatcher);
  // Sessions of `dispatcher` that have entered and not left.
  std::int32_t count(const VStreamDispatch& dispatcher);

 private:
  std::atomic<std::int32_t> timeOut_{kDefaultPreLoginTimeOut};
  std::atomic<std::int32_t> maxTime_{kDefaultMaxPreLoginTime};
  std::mutex countLock_;
  // Guarded by countLock_: per listener's dispatcher; an entry leaves at zero.
  std::unordered_map<const VStreamDispatch*, std::int32_t> counts_;
};
