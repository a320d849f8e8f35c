/*
 * Reads and writes settings dictionaries as property-list files through VFiles and VPropertyList.
 * ReadSettingsFile is LoadSettingsFile without the reason.
 */
#include "core/VSettings.h"

#include "core/VFiles.h"
#include "core/VPropertyList.h"

std::optional<VSettings> ReadSettingsFile(const std::string& path) {
  VResult<VSettings> loaded = LoadSettingsFile(path);
  if (!loaded.ok()) {
    return std::nullopt;
  }
  return std::move(loaded.value());
}

VResult<VSettings> LoadSettingsFile(const std::string& path) {
  // Existence is checked first so a missing file gets its own message rather than a read error.
  if (!FileExists(path)) {
    return VStatus::Error("'" + path + "' does not exist");
  }
  VResult<std::string> text = LoadWholeFile(path);
  if (!text.ok()) {
    return text.status();
  }
  VResult<VSettingsValue> parsed = ParsePropertyList(text.value());
  if (!parsed.ok()) {
    return VStatus::Error("'" + path + "' " + parsed.status().text());
  }
  // The file may parse as any value, but only a dictionary at the top level is accepted.
  VSettings* dictionary = parsed.value().asDictionary();
  if (dictionary == nullptr) {
    return VStatus::Error("'" + path + "' does not hold a dictionary");
  }
  return std::move(*dictionary);
}

VStatus WriteSettingsFile(const std::string& path, const VSettings& settings) {
  return WriteFileAtomically(path, FormatPropertyList(settings));
}
