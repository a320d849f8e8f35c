#include "core/VSettings.h"

#include "core/VUtilities_Number.h"

void VSettings::addString(std::string_view value, std::string_view key) {
  set(key, VSettingsValue(value));
}

void VSettings::addInt(std::int64_t value, std::string_view key) {
  set(key, VSettingsValue(NumToString(value)));
}

void VSettings::addShort(std::int16_t value, std::string_view key) {
  addInt(value, key);
}

void VSettings::addBoolean(bool value, std::string_view key) {
  set(key, VSettingsValue(value ? "YES" : "NO"));
}

void VSettings::addTimeDelta(std::int32_t seconds, std::string_view key) {
  if (seconds <= 0) {
    addInt(seconds, key);
    return;
  }
  // Each step to a larger unit needs more than one full unit and an exact division, so the
  // stored text always reads back as the same number of seconds.
  std::int32_t value = seconds;
  char unit = 's';
  if (value > 59 && value % 60 == 0) {
    value /= 60;
    unit = 'm';
    if (value > 59 && value % 60 == 0) {
      value /= 60;
      unit = 'h';
      if (value > 23 && value % 24 == 0) {
        value /= 24;
        unit = 'd';
      }
    }
  }
  set(key, VSettingsValue(NumToString(value) + unit));
}

void VSettings::addSubOptions(VSettings value, std::string_view key) {
  set(key, VSettingsValue(std::move(value)));
}

void VSettings::addArray(VSettingsArray value, std::string_view key) {
  set(key, VSettingsValue(std::move(value)));
}
