#pragma once
// A settings dictionary: an ordered map from text keys to values, where a value is a text, an
// array of values, a nested dictionary, or (rarely, only when a file holds `<hex>`) raw data.
// Every scalar setting is stored as text; the typed getters convert on reading and the adders
// convert on writing, so a dictionary always round-trips through a settings file unchanged.
//
// Dictionaries are values: created and used by one thread at a time, never shared, no lock.
// Keys compare exactly (letter case matters); an entry keeps its position when replaced.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/VStatus.h"

class VSettingsValue;
struct VSettingRule;
using VSettingsArray = std::vector<VSettingsValue>;

// Bytes read from a `<hex>` item of a settings file; kept apart from texts so that they are
// written back as data and no text getter mistakes them for a setting.
struct VSettingsData {
  std::string bytes;
  bool operator==(const VSettingsData&) const = default;
};

class VSettings {
 public:
  struct Entry;  // {key, value}; defined below, once VSettingsValue is complete

  VSettings();
  VSettings(const VSettings&);
  VSettings(VSettings&&) noexcept;
  VSettings& operator=(const VSettings&);
  VSettings& operator=(VSettings&&) noexcept;
  ~VSettings();

  // Plain dictionary access.
  // Defined below Entry: clang instantiates these where they stand, and needs Entry complete.
  std::size_t size() const;
  bool empty() const;
  const std::vector<Entry>& entries() const { return entries_; }  // in insertion order
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  const VSettingsValue* find(std::string_view key) const;  // nullptr when absent
  VSettingsValue* find(std::string_view key);
  void set(std::string_view key, VSettingsValue value);  // replaces in place, or appends
  bool remove(std::string_view key);                     // false when absent
  void clear();
  bool operator==(const VSettings& other) const;  // same entries in the same order

  // Getters (VSettings_Getters.cpp). Each returns true when the stored value was acceptable
  // and writes `out` only when the key is present and its value acceptable. An absent key
  // gives true with `out` untouched. A value of the wrong kind (an array where a text was
  // expected, and so on) gives false.

  // Keeps at most `max` characters of the text (cutting is not an error).
  bool getString(std::string& out, std::size_t max, std::string_view key) const;
  // The text converts by its leading decimal digits after optional blanks and sign; a text
  // without digits converts to 0. Out of [min, max] (checked in 64 bits, so huge numbers
  // never wrap into range) gives false.
  bool getInt(std::int32_t& out, std::int32_t min, std::int32_t max, std::string_view key) const;
  bool getShort(std::int16_t& out, std::int16_t min, std::int16_t max, std::string_view key) const;
  bool getLong(std::int32_t& out, std::int32_t min, std::int32_t max, std::string_view key) const;
  // Empty text: true, untouched. Otherwise true exactly when it starts with Y, y, 1 or +.
  bool getBoolean(bool& out, std::string_view key) const;
  // A number, then right after it an optional unit: s (or end of text), m, h, d (either case).
  // Anything else right after the number (a blank too) gives false; text after the unit is
  // ignored ("1d2h" is one day).
  bool getTimeDelta(std::int32_t& seconds, std::int32_t min, std::int32_t max,
                    std::string_view key) const;
  // The same, with the key and range of the key's rule (its kind must match the getter).
  bool getInt(std::int32_t& out, const VSettingRule& rule) const;
  bool getTimeDelta(std::int32_t& seconds, const VSettingRule& rule) const;
  bool getBoolean(bool& out, const VSettingRule& rule) const;
  bool getString(std::string& out, const VSettingRule& rule) const;
  // `out` points into this dictionary: valid while it lives and is not changed.
  bool getSubOptions(const VSettings*& out, std::string_view key) const;
  bool getArrayOption(const VSettingsArray*& out, std::string_view key) const;

  // Adders (VSettings_Adders.cpp): each sets the key, replacing an earlier value.
  void addString(std::string_view value, std::string_view key);
  void addInt(std::int64_t value, std::string_view key);  // decimal, "-" for negatives
  void addShort(std::int16_t value, std::string_view key);
  void addBoolean(bool value, std::string_view key);  // "YES" or "NO"
  // 0 and below: plain decimal. Otherwise the largest exact unit: 30 -> "30s", 120 -> "2m",
  // 3600 -> "1h", 90000 -> "25h", 86400 -> "1d".
  void addTimeDelta(std::int32_t seconds, std::string_view key);
  void addSubOptions(VSettings value, std::string_view key);
  void addArray(VSettingsArray value, std::string_view key);

 private:
  void rebuildIndex();

  std::vector<Entry> entries_;
  std::map<std::string, std::size_t, std::less<>> index_;  // key -> position in entries_
};

class VSettingsValue {
 public:
  using Variant = std::variant<std::string, VSettingsArray, VSettings, VSettingsData>;

  VSettingsValue() = default;                                              // the empty text
  VSettingsValue(std::string text) : value_(std::move(text)) {}            // NOLINT: implicit
  VSettingsValue(std::string_view text) : value_(std::string(text)) {}     // NOLINT: implicit
  VSettingsValue(const char* text) : value_(std::string(text)) {}          // NOLINT: implicit
  VSettingsValue(VSettingsArray array) : value_(std::move(array)) {}       // NOLINT: implicit
  VSettingsValue(VSettings dictionary) : value_(std::move(dictionary)) {}  // NOLINT: implicit
  VSettingsValue(VSettingsData data) : value_(std::move(data)) {}          // NOLINT: implicit

  bool isString() const { return std::holds_alternative<std::string>(value_); }
  bool isArray() const { return std::holds_alternative<VSettingsArray>(value_); }
  bool isDictionary() const { return std::holds_alternative<VSettings>(value_); }
  bool isData() const { return std::holds_alternative<VSettingsData>(value_); }

  // nullptr when the value is of another kind.
  const std::string* asString() const { return std::get_if<std::string>(&value_); }
  const VSettingsArray* asArray() const { return std::get_if<VSettingsArray>(&value_); }
  const VSettings* asDictionary() const { return std::get_if<VSettings>(&value_); }
  const VSettingsData* asData() const { return std::get_if<VSettingsData>(&value_); }
  std::string* asString() { return std::get_if<std::string>(&value_); }
  VSettingsArray* asArray() { return std::get_if<VSettingsArray>(&value_); }
  VSettings* asDictionary() { return std::get_if<VSettings>(&value_); }

  const Variant& variant() const { return value_; }
  Variant& variant() { return value_; }
  bool operator==(const VSettingsValue& other) const { return value_ == other.value_; }

 private:
  Variant value_;
};

struct VSettings::Entry {
  std::string key;
  VSettingsValue value;
  bool operator==(const Entry&) const = default;
};

inline std::size_t VSettings::size() const {
  return entries_.size();
}
inline bool VSettings::empty() const {
  return entries_.empty();
}

// Settings files (VSettings_File.cpp).

// The dictionary stored at `path`; nullopt when the file is missing, unreadable, cannot be
// parsed or does not hold a dictionary at its top level.
std::optional<VSettings> ReadSettingsFile(const std::string& path);
// The same, with a text saying why there is none (for the log; never shown to clients).
VResult<VSettings> LoadSettingsFile(const std::string& path);
// Writes the dictionary atomically: a temporary file in the same folder holding the final
// content, flushed to disk, renamed over `path`, and the folder flushed. On failure the
// previous file stays as it was. The file gets permissions 0600.
VStatus WriteSettingsFile(const std::string& path, const VSettings& settings);
