#pragma once
// VIMAP: the "IMAP" module, an access module (see VAccessModule.h) whose listener runs one
// VIMAPInput session per connection on the IMAP port. Besides the settings of every access
// module it has the limits before login of VPreLoginLimits ("PreLoginTimeOut",
// "MaxPreLoginTime", half of the channels), "IdleTimeOut" (seconds an IDLE command may last
// before the connection is closed), and "CreateSpecialFolders": whether an older account
// gets its missing special folders at its first login.
//
// Threads: settings change on the main or an HTTP thread; sessions read them on their own.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "access/VAccessModule.h"
#include "access/VPreLoginLimits.h"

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
  static constexpr const char* keyIdleTimeOut = "IdleTimeOut";
  static constexpr std::int32_t kDefaultIdleTimeOut = 1800;  // RFC 2177: at least 29 minutes
  // Where moves into and out of the Junk folder are reported for learning (VSpamLearner).
  static constexpr const char* keySpamLearnURL = "SpamLearnURL";
  // Whether the first login of an account made before there were special folders makes
  // the missing ones (Sent, Drafts, Trash, Junk); on by default.
  static constexpr const char* keyCreateSpecialFolders = "CreateSpecialFolders";
  static constexpr VSettingRule settingRules[] = {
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

  // The access module's settings, the limits before login, then the keys above. False when
  // a value was refused.
  bool setSettings(const VSettings* settings) override;
  std::optional<VSettings> getSettings() const override;
  VPreLoginLimits* preLoginLimits() override { return &preLogin_; }
  std::int32_t idleTimeOut() const { return idleTimeOut_.load(); }
  bool createSpecialFolders() const { return createSpecialFolders_.load(); }

 private:
  VPreLoginLimits preLogin_;
  std::atomic<std::int32_t> idleTimeOut_{kDefaultIdleTimeOut};
  std::atomic<bool> createSpecialFolders_{true};
};
