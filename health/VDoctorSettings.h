#pragma once
// The doctor's keys in the main settings: the block lists it asks ("DoctorBlocklists") and the
// domain whose first mail exchanger the daily run connects to on port 25
// ("DoctorPort25Domain"; empty: port 25 is tried only by `zelmora-admin doctor --port25`).
// Kept process-wide under a mutex of their own (a leaf); any thread reads them.

#include <string>
#include <vector>

#include "core/VSettingRule.h"
#include "core/VText.h"
#include "health/VDoctorBlocklists.h"

class VSettings;

class VDoctorSettings {
 public:
  static constexpr const char* keyDoctorBlocklists = "DoctorBlocklists";
  static constexpr const char* keyDoctorPort25Domain = "DoctorPort25Domain";
  static constexpr VSettingRule ruleDoctorBlocklists = VSettingRule::List(keyDoctorBlocklists);
  static constexpr VSettingRule ruleDoctorPort25Domain =
      VSettingRule::Text(keyDoctorPort25Domain, kAddressStringMax);
  static constexpr VSettingRule settingRules[] = {ruleDoctorBlocklists, ruleDoctorPort25Domain};

  static std::vector<VDoctorBlocklist> Blocklists();
  static std::string Port25Domain();

  // Main settings: adds both keys (the block lists always, so the file shows the defaults).
  static void getSettings(VSettings& settings);
  // Applies them; a list with one bad entry, or a port 25 domain that is not a host name, is
  // refused whole (logged) and the previous value kept: false.
  static bool setSettings(const VSettings& settings);
};
