#pragma once
// VSettingRule: what one settings key accepts. The class that reads a key keeps its rule
// beside the reader and reads with the rule's range and names, and every writer (zelmora-admin
// now, the settings pages later) checks a new value with CheckSettingValue before it is
// stored. So a value the server would take for something else than was meant (a quota of
// "abc" reads as 0, a switch of "maybe" as NO) is refused where it is typed, not written.
// Pure: constants and functions, no state.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "core/VStatus.h"

struct VSettingRule {
  enum class Kind {
    kSwitch,      // "YES" or "NO", any case
    kNumber,      // a whole number in [min, max]
    kChoice,      // one of `names`, any case
    kText,        // at most maxLength characters, no control characters
    kSeconds,     // a time in [min, max] seconds: a number with an optional unit s, m, h, d
    kList,        // an array of texts, with its own syntax per key
    kDictionary,  // a sub-dictionary, with its own rules
  };

  std::string_view key;
  Kind kind = Kind::kText;
  std::int32_t min = 0;  // kNumber
  std::int32_t max = 0;
  std::span<const char* const> names;  // kChoice
  std::size_t maxLength = 0;           // kText

  static constexpr VSettingRule Switch(std::string_view key) {
    return {key, Kind::kSwitch, 0, 0, {}, 0};
  }
  static constexpr VSettingRule Number(std::string_view key, std::int32_t min, std::int32_t max) {
    return {key, Kind::kNumber, min, max, {}, 0};
  }
  static constexpr VSettingRule Choice(std::string_view key, std::span<const char* const> names) {
    return {key, Kind::kChoice, 0, 0, names, 0};
  }
  static constexpr VSettingRule Text(std::string_view key, std::size_t maxLength) {
    return {key, Kind::kText, 0, 0, {}, maxLength};
  }
  static constexpr VSettingRule Seconds(std::string_view key, std::int32_t min, std::int32_t max) {
    return {key, Kind::kSeconds, min, max, {}, 0};
  }
  static constexpr VSettingRule List(std::string_view key) {
    return {key, Kind::kList, 0, 0, {}, 0};
  }
  static constexpr VSettingRule Dictionary(std::string_view key) {
    return {key, Kind::kDictionary, 0, 0, {}, 0};
  }
};

// OK when `value` may be stored under the rule's key. Otherwise a text for the person who
// typed it, naming the key and what it accepts ("MaxAccountSize must be a whole number from
// -1 to 2147483647"). A number is an optional "-" and decimal digits, nothing else, so that
// what is stored reads back as exactly that number.
VStatus CheckSettingValue(const VSettingRule& rule, std::string_view value);

// The rule of `key` (compared exactly, as settings keys are), or nullptr.
const VSettingRule* FindSettingRule(std::span<const VSettingRule> rules, std::string_view key);
