#pragma once
// VIMAP: the "IMAP" module, an access module (see VAccessModule.h) whose listener runs one
// VIMAPInput session per connection on the IMAP port. Besides the settings of every access
// module it has "PreLoginTimeOut" (seconds a connection that has not logged in may stay idle)
// and "MaxPreLoginTime" (seconds it may take to log in at all), "IdleTimeOut" (seconds an
// IDLE command may last before the connection is closed), and it counts the sessions of
// each listener that have not logged in: they may hold at most half of its channels, so that
// connections that never log in cannot turn real users away. "CreateSpecialFolders" says
// whether an older account gets its missing special folders at its first login.
//
// Threads: settings change on the main or an HTTP thread; sessions read them and enter and
// leave the count on their own threads.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "access/VAccessModule.h"

class VIMAP : public VAccessModule {
 public:
  static constexpr std::uint16_t kPortNumber = 143;
  static constexpr std::uint16_t kTLSPortNumber = 993;
  static constexpr std::uint16_t kAlternateTLSPortNumber = 8993;
  static constexpr std::uint16_t kAlternatePortNumber = 8143;
  // Sent after "* BYE [UNAVAILABLE]": the response code tells clients to try again later.
  static constexpr const char* tTooManyConnections = "too many connections, try later";
  static constexpr const char* tTooManyFromAddress =
      "too many connections from your address, try later";
  static constexpr const char* tTooManyNotLoggedIn =
      "too many connections that have not logged in, try later";
  static constexpr const char* keyPreLoginTimeOut = "PreLoginTimeOut";
  static constexpr const char* keyMaxPreLoginTime = "MaxPreLoginTime";
  static constexpr const char* keyIdleTimeOut = "IdleTimeOut";
  static constexpr std::int32_t kDefaultIdleTimeOut = 1800;  // RFC 2177: at least 29 minutes
  // Where moves into and out of the Junk folder are reported for learning (VSpamLearner).
  static constexpr const char* keySpamLearnURL = "SpamLearnURL";
  static constexpr std::int32_t kDefaultPreLoginTimeOut = 60;
  static constexpr std::int32_t kDefaultMaxPreLoginTime = 300;
  // Whether the first login of an account made before there were special folders makes
  // the missing ones (Sent, Drafts, Trash, Junk); on by default.
  static constexpr const char* keyCreateSpecialFolders = "CreateSpecialFolders";
  static constexpr VSettingRule settingRules[] = {
      VSettingRule::Seconds(keyPreLoginTimeOut, 1, 1800),
      VSettingRule::Seconds(keyMaxPreLoginTime, 1, 3600),
      VSettingRule::Switch(keyCreateSpecialFolders), VSettingRule::Text(keySpamLearnURL, 255),
      VSettingRule::Seconds(keyIdleTimeOut, 1, kDefaultIdleTimeOut)};

  // The module with its listener on port 143, or 8143 when this process may not use system
  // ports. The listener stays closed until the settings are applied. Never null.
  static std::unique_ptr<VModule> Create();
  // For tests: the sessions come from `factory` (a VIMAPInput with test options, say); the
  // port of implicit TLS stays closed unless the settings name one.
  VIMAP(std::uint16_t portNumber, VStreamFactory factory, std::uint16_t tlsPortNumber = 0);

  // What the listener tells a connection it turns away: "* BYE [UNAVAILABLE] <text>" CR LF.
  static std::string BusyReply(VAdmission reason);

  // The access module's settings, then the two times above. False when a value was refused.
  bool setSettings(const VSettings* settings) override;
  std::optional<VSettings> getSettings() const override;
  std::int32_t preLoginTimeOut() const { return preLoginTimeOut_.load(); }
  std::int32_t maxPreLoginTime() const { return maxPreLoginTime_.load(); }
  std::int32_t idleTimeOut() const { return idleTimeOut_.load(); }
  bool createSpecialFolders() const { return createSpecialFolders_.load(); }

  // A session of `dispatcher` (one of this module's listeners) that has not logged in yet:
  // false when such sessions hold half of the listener's channels already (the session then
  // closes). Each true is paired with one leavePreLogin, at login or at the end.
  bool enterPreLogin(const VStreamDispatch* dispatcher);
  void leavePreLogin(const VStreamDispatch* dispatcher);

 private:
  std::int32_t& preLoginCountLocked(const VStreamDispatch* dispatcher);

  std::atomic<std::int32_t> preLoginTimeOut_{kDefaultPreLoginTimeOut};
  std::atomic<std::int32_t> maxPreLoginTime_{kDefaultMaxPreLoginTime};
  std::atomic<std::int32_t> idleTimeOut_{kDefaultIdleTimeOut};
  std::atomic<bool> createSpecialFolders_{true};
  std::mutex preLoginMutex_;      // leaf lock; guards the two counts
  std::int32_t preLogin_ = 0;     // sessions of the plain listener not logged in
  std::int32_t preLoginTLS_ = 0;  // the same for the listener of implicit TLS
};
