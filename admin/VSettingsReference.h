#pragma once
// The settings reference (docs/settings.md): every settings file the server reads, with each
// key's type and range taken from the rule tables its reader reads with, and its default and
// meaning from the descriptions kept here. A rule with no description, or a description of a
// key no rule table holds, is an error, so the document cannot name a key the server does
// not read, nor leave out one it does. Pure: builds text, touches no file.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/VSettingRule.h"
#include "core/VStatus.h"

struct VKeyDescription {
  std::string_view key;
  std::string_view defaultValue;  // as the server takes it without the key
  std::string_view meaning;
};

struct VSettingsFileReference {
  std::string_view file;                             // where it lives under the base directory
  std::string_view page;                             // the settings page or command that changes it
  std::string_view about;                            // one paragraph
  std::vector<std::span<const VSettingRule>> rules;  // the readers' tables, in order
  std::span<const VKeyDescription> descriptions;
};

// Every settings file of the server, in the order of the document.
const std::vector<VSettingsFileReference>& SettingsFiles();

// The Markdown document for `files`, or the list of keys that have no description or no
// rule.
VResult<std::string> SettingsReferenceText(std::span<const VSettingsFileReference> files);
