#pragma once
// VHTTP: the "HTTP" module. Owns the administrator listener (VHTTPAdminInput sessions, port
// 8010 and 10 channels unless set) and the user listener (VHTTPUserInput, port 8100 and 50
// channels), and the same two over HTTPS (ports 9010 and 9100). Every port is a setting:
// "AdminListener", "UserListener", "AdminTLSListener" and "UserTLSListener" hold the
// listeners' dictionaries. "ACMEListener" (no default: closed unless set; port 80 and 10
// channels when its dictionary lacks them) answers only ACME HTTP-01 validations
// (VHTTPChallengeInput). Listed among the access modules while open.
//
// The administrator ports take at most 3 connections from one address unless set, so a few
// idle connections from one place cannot lock out everyone else; loopback is spared (a browser
// here, or through a tunnel, opens several at once) unless "LimitLoopback" says otherwise.
// "RequireTLSForLogin" refuses a login on a plain connection, except from loopback, as the
// mailbox modules do; the user port's own page always does unless "AllowUserLoginWithoutTLS";
// "IdleTimeOut", "RequestTimeOut" and "StreamTimeLimit" bound how long a connection may wait for
// its first byte, how long a whole request may take to arrive, and how long a page sent in pieces
// (a followed log) may go on.
//
// Threads: created, configured and closed on the main thread; settings may also change on an
// HTTP session thread through the settings page. The listeners guard their own state.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "core/VModule.h"
#include "net/VListener.h"
#include "web/VModulePages.h"

class VHTTP : public VModule, public VModuleControls {
 public:
  static constexpr const char* keyAdminListener = "AdminListener";
  static constexpr const char* keyUserListener = "UserListener";
  static constexpr const char* keyAdminTLSListener = "AdminTLSListener";
  static constexpr const char* keyUserTLSListener = "UserTLSListener";
  static constexpr const char* keyACMEListener = "ACMEListener";
  static constexpr std::uint16_t kACMEPort = 80;
  static constexpr std::uint16_t kACMEChannels = 10;
  static constexpr std::uint16_t kAdminTLSPort = 9010;
  static constexpr std::uint16_t kUserTLSPort = 9100;
  static constexpr const char* keyRequireTLSForLogin = "RequireTLSForLogin";
  static constexpr const char* keyIdleTimeOut = "IdleTimeOut";
  static constexpr const char* keyRequestTimeOut = "RequestTimeOut";
  static constexpr const char* keyStreamTimeLimit = "StreamTimeLimit";
  static constexpr const char* keyLimitLoopback = "LimitLoopback";
  // The account's own page on the user port asks for a login only over HTTPS, or from
  // loopback, unless this is YES.
  static constexpr const char* keyAllowUserLoginWithoutTLS = "AllowUserLoginWithoutTLS";
  static constexpr VSettingRule ruleIdleTimeOut = VSettingRule::Seconds(keyIdleTimeOut, 1, 300);
  static constexpr VSettingRule ruleRequestTimeOut =
      VSettingRule::Seconds(keyRequestTimeOut, 1, 600);
  static constexpr VSettingRule ruleStreamTimeLimit =
      VSettingRule::Seconds(keyStreamTimeLimit, 1, 86400);
  static constexpr VSettingRule settingRules[] = {
      VSettingRule::Dictionary(keyAdminListener),
      VSettingRule::Dictionary(keyUserListener),
      VSettingRule::Dictionary(keyAdminTLSListener),
      VSettingRule::Dictionary(keyUserTLSListener),
      VSettingRule::Dictionary(keyACMEListener),
      VSettingRule::Switch(keyRequireTLSForLogin),
      ruleIdleTimeOut,
      ruleRequestTimeOut,
      ruleStreamTimeLimit,
      VSettingRule::Switch(keyLimitLoopback),
      VSettingRule::Switch(keyAllowUserLoginWithoutTLS)};
  static constexpr std::uint16_t kAdminPort = 8010;
  static constexpr std::uint16_t kAdminChannels = 10;
  static constexpr std::int32_t kAdminChannelsPerAddress = 3;
  static constexpr std::uint16_t kUserPort = 8100;
  static constexpr std::uint16_t kUserChannels = 50;

  VHTTP();
  ~VHTTP() override;

  VListener& adminListener() { return *adminListener_; }
  VListener& userListener() { return *userListener_; }
  VListener& adminTLSListener() { return *adminTLSListener_; }
  VListener& userTLSListener() { return *userTLSListener_; }
  VListener& acmeListener() { return *acmeListener_; }
  bool requireTLSForLogin() const { return requireTLSForLogin_.load(); }
  bool allowUserLoginWithoutTLS() const { return allowUserLoginWithoutTLS_.load(); }

  void close() override;
  // The log level, then each listener: its dictionary, or its defaults when there is none.
  // False when a value was refused or a listener entry is not a dictionary.
  void countOpenSessions(VMetrics::Gauges& gauges) override;
  bool setSettings(const VSettings* settings) override;
  std::optional<VSettings> getSettings() const override;
  bool webPageSettings(bool hasParameters, VWebStream& stream, VTemplate& page) override;

 private:
  std::unique_ptr<VListener> adminListener_;
  std::unique_ptr<VListener> userListener_;
  std::unique_ptr<VListener> adminTLSListener_;
  std::unique_ptr<VListener> userTLSListener_;
  std::unique_ptr<VListener> acmeListener_;
  std::atomic<bool> requireTLSForLogin_{false};
  std::atomic<bool> allowUserLoginWithoutTLS_{false};
  std::atomic<bool> limitLoopback_{false};  // read by the admin listeners' acceptors
  std::atomic<std::int32_t> idleTimeOut_;
  std::atomic<std::int32_t> requestTimeOut_;
  std::atomic<std::int32_t> streamTimeLimit_;
};
