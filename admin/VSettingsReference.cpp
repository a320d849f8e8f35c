#include "admin/VSettingsReference.h"

#include <set>

namespace {

constexpr std::string_view tDocumentHead =
    "# Settings reference\n"
    "\n"
    "Every settings file the server reads and every key in it. The files are old-style\n"
    "property lists (`{ Key = value; }`) under the base directory; a missing file or key\n"
    "means the default, with one exception: a module's file that exists without `LogLevel`\n"
    "leaves that module at level 5 (see `LogLevel` below). The first start writes none of\n"
    "the modules' files but SMTP.settings (`LogLevel` and `POPBeforeSMTP`, see there); a\n"
    "module's page writes its file, with every key, when submitted.\n"
    "A value out of its range is refused: at start the previous value\n"
    "stays and the log says which file was wrong, on a settings page the whole form is\n"
    "refused with \"Illegal Parameter Value\".\n"
    "\n"
    "Types: *switch* is `YES` or `NO`; *number* a whole number; *seconds* a number with an\n"
    "optional unit right after it (`s`, `m`, `h`, `d`: `90`, `30m`, `6h`, `1d`); *text* at\n"
    "most the given number of characters; *choice* one of the names given (any case);\n"
    "*list* an array `( \"a\", \"b\" )`; *dictionary* a nested `{ ... }` with keys of its own.\n"
    "\n"
    "This file is made by `zelmora-admin --settings-reference` from the tables the server\n"
    "reads its settings with; a test fails when the two differ.\n";

std::string_view TypeName(VSettingRule::Kind kind) {
  switch (kind) {
    case VSettingRule::Kind::kSwitch:
      return "switch";
    case VSettingRule::Kind::kNumber:
      return "number";
    case VSettingRule::Kind::kChoice:
      return "choice";
    case VSettingRule::Kind::kText:
      return "text";
    case VSettingRule::Kind::kSeconds:
      return "seconds";
    case VSettingRule::Kind::kList:
      return "list";
    case VSettingRule::Kind::kDictionary:
      return "dictionary";
  }
  return "value";
}

std::string RangeText(const VSettingRule& rule) {
  switch (rule.kind) {
    case VSettingRule::Kind::kSwitch:
      return "YES, NO";
    case VSettingRule::Kind::kNumber:
    case VSettingRule::Kind::kSeconds:
      return std::to_string(rule.min) + " to " + std::to_string(rule.max);
    case VSettingRule::Kind::kChoice: {
      std::string names;
      for (const char* name : rule.names) {
        names += names.empty() ? "" : ", ";
        names += std::string("\"") + name + "\"";
      }
      return names;
    }
    case VSettingRule::Kind::kText:
      return "up to " + std::to_string(rule.maxLength) + " characters";
    case VSettingRule::Kind::kList:
    case VSettingRule::Kind::kDictionary:
      return "see meaning";
  }
  return "";
}

// A table cell: a "|" would end the cell early.
std::string Cell(std::string_view text) {
  std::string cell;
  for (const char c : text) {
    if (c == '|') {
      cell += "\\|";
    } else {
      cell += c;
    }
  }
  return cell;
}

const VKeyDescription* FindDescription(const VSettingsFileReference& file, std::string_view key) {
  for (const VKeyDescription& description : file.descriptions) {
    if (description.key == key) {
      return &description;
    }
  }
  return nullptr;
}

// The file's section, adding what does not match to `problems`.
std::string FileSection(const VSettingsFileReference& file, std::string& problems) {
  std::string text = "\n## " + std::string(file.file) + "\n\n" + std::string(file.about) +
                     "\n\nChanged on: " + std::string(file.page) + ".\n";
  std::set<std::string_view> seen;
  std::string rows;
  for (const std::span<const VSettingRule> table : file.rules) {
    for (const VSettingRule& rule : table) {
      if (!seen.insert(rule.key).second) {
        problems += std::string(file.file) + ": " + std::string(rule.key) + " is read twice\n";
        continue;
      }
      const VKeyDescription* description = FindDescription(file, rule.key);
      if (description == nullptr) {
        problems += std::string(file.file) + ": " + std::string(rule.key) +
                    " is read by the server but has no description\n";
        continue;
      }
      rows += "| `" + std::string(rule.key) + "` | " + std::string(TypeName(rule.kind)) + " | " +
              Cell(description->defaultValue) + " | " + Cell(RangeText(rule)) + " | " +
              Cell(description->meaning) + " |\n";
    }
  }
  for (const VKeyDescription& description : file.descriptions) {
    if (!seen.contains(description.key)) {
      problems += std::string(file.file) + ": " + std::string(description.key) +
                  " is described but the server does not read it\n";
    }
  }
  if (!rows.empty()) {
    text += "\n| Key | Type | Default | Range | Meaning |\n|---|---|---|---|---|\n" + rows;
  }
  return text;
}

}  // namespace

VResult<std::string> SettingsReferenceText(std::span<const VSettingsFileReference> files) {
  std::string text(tDocumentHead);
  std::string problems;
  for (const VSettingsFileReference& file : files) {
    text += FileSection(file, problems);
  }
  if (!problems.empty()) {
    return VStatus::Error(problems);
  }
  return text;
}
