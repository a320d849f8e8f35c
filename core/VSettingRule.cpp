/*
 * Checks a typed text against its settings key's rule before it is stored, and finds that rule by
 * exact key. CheckSettingValue switches on the rule's kind and returns OK or an error that starts
 * with the key. Numbers and seconds both go through IsWholeNumber and the rule's range, and lists
 * and dictionaries are always refused.
 */
#include "core/VSettingRule.h"

#include <charconv>
#include <string>

#include "core/VUtilities_Text.h"

namespace {

bool IsWholeNumber(std::string_view value, std::int64_t& number) {
  // Only one leading '-' is stripped, and only for the digit test, so "-", "+12", " 12" and "1e3"
  // fail here. Leading zeros pass: "05" is 5.
  const std::string_view digits = value.starts_with('-') ? value.substr(1) : value;
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return false;
  }
  const char* end = value.data() + value.size();
  // The parse starts at value, not at digits, so the '-' is read as the sign and "-1" gives -1.
  const auto [stop, error] = std::from_chars(value.data(), end, number);
  return error == std::errc() && stop == end;  // too many digits for 64 bits: refused
}

bool HasControlCharacter(std::string_view value) {
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) {
      return true;
    }
  }
  return false;
}

std::string NameList(std::span<const char* const> names) {
  std::string list;
  for (const char* name : names) {
    list += list.empty() ? "" : ", ";
    list += name;
  }
  return list;
}

}  // namespace

VStatus CheckSettingValue(const VSettingRule& rule, std::string_view value) {
  const std::string key(rule.key);
  switch (rule.kind) {
    case VSettingRule::Kind::kSwitch:
      if (EqualStringsNoCase(value, "YES") || EqualStringsNoCase(value, "NO")) {
        return VStatus::OK();
      }
      return VStatus::Error(key + " must be YES or NO");
    case VSettingRule::Kind::kNumber: {
      std::int64_t number = 0;
      if (IsWholeNumber(value, number) && number >= rule.min && number <= rule.max) {
        return VStatus::OK();
      }
      return VStatus::Error(key + " must be a whole number from " + std::to_string(rule.min) +
                            " to " + std::to_string(rule.max));
    }
    // Names are compared without regard to case, so "light blue" matches "Light Blue" but "Light
    // Blue" does not. An empty names list accepts nothing.
    case VSettingRule::Kind::kChoice:
      for (const char* name : rule.names) {
        if (EqualStringsNoCase(value, name)) {
          return VStatus::OK();
        }
      }
      return VStatus::Error(key + " must be one of: " + NameList(rule.names));
    case VSettingRule::Kind::kText:
      // value.size() counts bytes, so maxLength limits bytes. The empty text passes.
      if (value.size() <= rule.maxLength && !HasControlCharacter(value)) {
        return VStatus::OK();
      }
      return VStatus::Error(key + " must be a text of at most " + std::to_string(rule.maxLength) +
                            " characters, without line ends or other control characters");
    case VSettingRule::Kind::kSeconds: {
      // Stored as whole seconds, which is what the server writes back.
      std::int64_t number = 0;
      if (IsWholeNumber(value, number) && number >= rule.min && number <= rule.max) {
        return VStatus::OK();
      }
      return VStatus::Error(key + " must be a number of seconds from " + std::to_string(rule.min) +
                            " to " + std::to_string(rule.max));
    }
    case VSettingRule::Kind::kList:
    case VSettingRule::Kind::kDictionary:
      return VStatus::Error(key + " must be set on its settings page; it is not a single value");
  }
  // Each enumerator returns inside the switch, so only a Kind value outside them reaches this
  // line.
  return VStatus::Error(key + " cannot be set");
}

// The scan is linear and the comparison exact, so "level" does not find "Level". The first of
// duplicate keys wins, an empty span gives nullptr, and the result points into `rules`.
const VSettingRule* FindSettingRule(std::span<const VSettingRule> rules, std::string_view key) {
  for (const VSettingRule& rule : rules) {
    if (rule.key == key) {
      return &rule;
    }
  }
  return nullptr;
}
