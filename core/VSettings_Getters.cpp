#include "core/VSettings.h"

#include <algorithm>
#include <cassert>
#include <limits>

#include "core/VSettingRule.h"
#include "core/VText.h"
#include "core/VUtilities_Number.h"

namespace {

// The old text buffers these getters read through: a boolean looks at 9 characters, a time
// interval at 49. Cutting first keeps "1d" followed by 60 blanks and a digit meaning one day.
constexpr std::size_t kBooleanTextMax = 9;
constexpr std::size_t kTimeDeltaTextMax = 49;

// The text stored under `key`: absent -> nullopt with `present` false; not a text -> nullopt
// with `present` true.
const std::string* StoredText(const VSettings& settings, std::string_view key, bool& present) {
  const VSettingsValue* value = settings.find(key);
  present = value != nullptr;
  return value == nullptr ? nullptr : value->asString();
}

// The getters' common integer reading: 64-bit value checked against [min, max].
bool ReadBoundedInteger(const std::string& text, std::int64_t min, std::int64_t max,
                        std::int64_t& out) {
  std::string_view rest = text;
  const std::int64_t value = ReadNumberFromString(rest);
  if (value < min || value > max) {
    return false;
  }
  out = value;
  return true;
}

// Seconds per unit letter; 0 when the letter is not a unit.
std::int64_t UnitSeconds(char unit) {
  switch (unit) {
    case 's':
    case 'S':
      return 1;
    case 'm':
    case 'M':
      return 60;
    case 'h':
    case 'H':
      return 3600;
    case 'd':
    case 'D':
      return 86400;
    default:
      return 0;
  }
}

}  // namespace

bool VSettings::getString(std::string& out, std::size_t max, std::string_view key) const {
  bool present = false;
  const std::string* text = StoredText(*this, key, present);
  if (!present) {
    return true;
  }
  if (text == nullptr) {
    return false;
  }
  (void)AssignLimited(out, *text, max);  // cutting to the buffer size is the contract
  return true;
}

bool VSettings::getInt(std::int32_t& out, std::int32_t min, std::int32_t max,
                       std::string_view key) const {
  bool present = false;
  const std::string* text = StoredText(*this, key, present);
  if (!present) {
    return true;
  }
  std::int64_t value = 0;
  if (text == nullptr || !ReadBoundedInteger(*text, min, max, value)) {
    return false;
  }
  out = static_cast<std::int32_t>(value);
  return true;
}

bool VSettings::getShort(std::int16_t& out, std::int16_t min, std::int16_t max,
                         std::string_view key) const {
  std::int32_t value = out;
  if (!getInt(value, min, max, key)) {
    return false;
  }
  out = static_cast<std::int16_t>(value);
  return true;
}

bool VSettings::getLong(std::int32_t& out, std::int32_t min, std::int32_t max,
                        std::string_view key) const {
  return getInt(out, min, max, key);
}

bool VSettings::getBoolean(bool& out, std::string_view key) const {
  std::string text;
  if (!getString(text, kBooleanTextMax, key)) {
    return false;
  }
  if (!text.empty()) {
    const char first = text.front();
    out = first == 'Y' || first == 'y' || first == '1' || first == '+';
  }
  return true;
}

bool VSettings::getTimeDelta(std::int32_t& seconds, std::int32_t min, std::int32_t max,
                             std::string_view key) const {
  bool present = false;
  const std::string* stored = StoredText(*this, key, present);
  if (!present) {
    return true;
  }
  if (stored == nullptr) {
    return false;
  }
  std::string_view rest = std::string_view(*stored).substr(0, kTimeDeltaTextMax);
  const std::int64_t number = ReadNumberFromString(rest);
  const std::int64_t unit = rest.empty() ? 1 : UnitSeconds(rest.front());
  if (unit == 0) {
    return false;
  }
  // A 64-bit number times at most 86400 could still overflow; anything that large is out of
  // every 32-bit range anyway.
  constexpr std::int64_t kLimit = std::numeric_limits<std::int64_t>::max() / 86400;
  if (number > kLimit || number < -kLimit) {
    return false;
  }
  const std::int64_t value = number * unit;
  if (value < min || value > max) {
    return false;
  }
  seconds = static_cast<std::int32_t>(value);
  return true;
}

bool VSettings::getInt(std::int32_t& out, const VSettingRule& rule) const {
  assert(rule.kind == VSettingRule::Kind::kNumber);
  return getInt(out, rule.min, rule.max, rule.key);
}

bool VSettings::getTimeDelta(std::int32_t& seconds, const VSettingRule& rule) const {
  assert(rule.kind == VSettingRule::Kind::kSeconds);
  return getTimeDelta(seconds, rule.min, rule.max, rule.key);
}

bool VSettings::getBoolean(bool& out, const VSettingRule& rule) const {
  assert(rule.kind == VSettingRule::Kind::kSwitch);
  return getBoolean(out, rule.key);
}

bool VSettings::getString(std::string& out, const VSettingRule& rule) const {
  assert(rule.kind == VSettingRule::Kind::kText);
  return getString(out, rule.maxLength, rule.key);
}

bool VSettings::getSubOptions(const VSettings*& out, std::string_view key) const {
  const VSettingsValue* value = find(key);
  if (value == nullptr) {
    return true;
  }
  const VSettings* dictionary = value->asDictionary();
  if (dictionary == nullptr) {
    return false;
  }
  out = dictionary;
  return true;
}

bool VSettings::getArrayOption(const VSettingsArray*& out, std::string_view key) const {
  const VSettingsValue* value = find(key);
  if (value == nullptr) {
    return true;
  }
  const VSettingsArray* array = value->asArray();
  if (array == nullptr) {
    return false;
  }
  out = array;
  return true;
}
