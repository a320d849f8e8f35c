#pragma once
// VHTTP: the "HTTP" module. Owns the administrator listener (VHTTPAdminInput sessions, port
// 8010 and 10 channels unless set) and the user listener (VHTTPUserInput, port 8100 and 50
// channels), and the same two over HTTPS (ports 9010 and 9100). Every port is a setting:
// "AdminListener", "UserListener", "AdminTLSListener" and "UserTLSListener" hold the
// listeners' dictionaries. Listed among the access modules while open.
//
// Threads: created, configured and closed on the main thread; settings may also change on an
// HTTP session thread through the settings page. The listeners guard their own state.

#include <cstdint>
#include <memory>
#include <optional>

#include "core/VModule.h"
#include "net/VListener.h"

class VHTTP : public VModule {
 public:
  static constexpr const char* keyAdminListener = "AdminListener";
  static constexpr const char* keyUserListener = "UserListener";
  static constexpr const char* keyAdminTLSListener = "AdminTLSListener";
  static constexpr const char* keyUserTLSListener = "UserTLSListener";
  static constexpr std::uint16_t kAdminTLSPort = 9010;
  static constexpr std::uint16_t kUserTLSPort = 9100;
  static constexpr VSettingRule settingRules[] = {
      VSettingRule::Dictionary(keyAdminListener), VSettingRule::Dictionary(keyUserListener),
      VSettingRule::Dictionary(keyAdminTLSListener), VSettingRule::Dictionary(keyUserTLSListener)};
  static constexpr std::uint16_t kAdminPort = 8010;
  static constexpr std::uint16_t kAdminChannels = 10;
  static constexpr std::uint16_t kUserPort = 8100;
  static constexpr std::uint16_t kUserChannels = 50;

  VHTTP();
  ~VHTTP() override;

  VListener& adminListener() { return *adminListener_; }
  VListener& userListener() { return *userListener_; }
  VListener& adminTLSListener() { return *adminTLSListener_; }
  VListener& userTLSListener() { return *userTLSListener_; }

  void close() override;
  // The log level, then each listener: its dictionary, or its defaults when there is none.
  // False when a value was refused or a listener entry is not a dictionary.
  bool setSettings(const VSettings* settings) override;
  std::optional<VSettings> getSettings() const override;
  bool webPageSettings(bool hasParameters, VWebStream& stream, VTemplate& page) override;

 private:
  std::unique_ptr<VListener> adminListener_;
  std::unique_ptr<VListener> userListener_;
  std::unique_ptr<VListener> adminTLSListener_;
  std::unique_ptr<VListener> userTLSListener_;
};
