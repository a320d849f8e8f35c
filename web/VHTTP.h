#pragma once
// VHTTP: the "HTTP" module. Owns the administrator listener (VHTTPAdminInput sessions, port
// 8010 and 10 channels unless set) and the user listener (VHTTPUserInput, port 8100 and 50
// channels). Both ports are settings: "AdminListener" and "UserListener" hold the listeners'
// dictionaries. Listed among the access modules while open.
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
  static constexpr VSettingRule settingRules[] = {VSettingRule::Dictionary(keyAdminListener),
                                                  VSettingRule::Dictionary(keyUserListener)};
  static constexpr std::uint16_t kAdminPort = 8010;
  static constexpr std::uint16_t kAdminChannels = 10;
  static constexpr std::uint16_t kUserPort = 8100;
  static constexpr std::uint16_t kUserChannels = 50;

  VHTTP();
  ~VHTTP() override;

  VListener& adminListener() { return *adminListener_; }
  VListener& userListener() { return *userListener_; }

  void close() override;
  // The log level, then each listener: its dictionary, or its defaults when there is none.
  // False when a value was refused or a listener entry is not a dictionary.
  bool setSettings(const VSettings* settings) override;
  std::optional<VSettings> getSettings() const override;
  bool webPageSettings(bool hasParameters, VWebStream& stream, VTemplate& page) override;

 private:
  std::unique_ptr<VListener> adminListener_;
  std::unique_ptr<VListener> userListener_;
};
