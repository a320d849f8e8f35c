// "VUserRules": the checks of the page's fields, the script made from them, and the property
// list of the state file. Pure.

#include "accounts/VUserRules.h"

#include <algorithm>

#include "accounts/VSieveScripts.h"
#include "mailbox/VSieveAddress.h"

namespace {

// These are the keys of the state file's property list. toSettings writes them and FromSettings
// reads them back, so renaming one makes files saved earlier read that field as its default.
constexpr const char* keyVacationOn = "VacationOn";
constexpr const char* keyVacationSubject = "VacationSubject";
constexpr const char* keyVacationText = "VacationText";
constexpr const char* keyVacationFirstDay = "VacationFirstDay";
constexpr const char* keyVacationLastDay = "VacationLastDay";
constexpr const char* keyForwardTo = "ForwardTo";
constexpr const char* keyForwardKeep = "ForwardKeep";
constexpr const char* keyFilters = "Filters";
constexpr const char* keyField = "Field";
constexpr const char* keyContains = "Contains";
constexpr const char* keyFolder = "Folder";

// A Sieve quoted string (RFC 5228 2.4.2): only '"' and '\' need a backslash. Line ends
// become CRLF, the only line end a script has.
std::string Quoted(std::string_view text) {
  // Worked example: "a\r\nb" gives "a", then the CR with its LF, then "b", which yields "a\r\nb"
  // inside the quotes; a lone "\n" and a lone "\r" each become one CRLF as well.
  std::string quoted = "\"";
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"' || c == '\\') {
      quoted += '\\';
      quoted += c;
    } else if (c == '\r' || c == '\n') {
      // A CR followed by an LF is one line end. Skipping the LF here keeps the pair from being
      // written as two CRLFs.
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
        ++i;
      }
      quoted += "\r\n";
    } else {
      quoted += c;
    }
  }
  return quoted + "\"";
}

// True when any byte is below 0x20 or is DEL. With lineEndsAllowed, CR, LF and TAB pass. Bytes of
// 0x80 and above always pass; whether they form valid UTF-8 is CheckLine's separate test.
bool HasControl(std::string_view text, bool lineEndsAllowed) {
  return std::any_of(text.begin(), text.end(), [lineEndsAllowed](char c) {
    // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would otherwise compare as
    // negative and count as a control character.
    const auto byte = static_cast<unsigned char>(c);
    if (lineEndsAllowed && (c == '\r' || c == '\n' || c == '\t')) {
      return false;
    }
    return byte < 0x20 || byte == 0x7F;
  });
}

// A line of the form: UTF-8, no control characters, at most `max` bytes.
VStatus CheckLine(std::string_view text, std::size_t max, std::string_view what,
                  bool lineEndsAllowed = false) {
  // The size is counted in bytes, so a letter that takes two UTF-8 bytes counts twice against
  // `max`.
  if (text.size() > max) {
    return VStatus::Error(std::string(what) + " is longer than " + std::to_string(max) +
                          " characters.");
  }
  // Bad UTF-8 and a control character give the same message. The test case "text not UTF-8"
  // expects the one-line wording for "\xC3(".
  if (!VSieveScripts::IsUTF8(text) || HasControl(text, lineEndsAllowed)) {
    return VStatus::Error(std::string(what) + (lineEndsAllowed
                                                   ? " holds characters that cannot be sent."
                                                   : " must be one line of text."));
  }
  return VStatus::OK();
}

// The page's field name in lower case ("Subject" gives "subject"), which is the form the expected
// scripts in the tests hold.
std::string HeaderOf(std::string_view field) {
  std::string lower(field);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower;
}

// Gives an empty text both when the key is missing and when its value is not a text. This is how
// FromSettings falls back to the defaults of the string fields.
std::string TextOf(const VSettings& settings, const char* key) {
  const VSettingsValue* value = settings.find(key);
  const std::string* text = value != nullptr ? value->asString() : nullptr;
  return text != nullptr ? *text : std::string();
}

}  // namespace

bool VUserRules::IsDay(std::string_view day) {
  // The shape is tested first, so the digit reads below never index past the ten bytes.
  if (day.size() != 10 || day[4] != '-' || day[7] != '-') {
    return false;
  }
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (day[i] < '0' || day[i] > '9') {
      return false;
    }
  }
  auto number = [day](std::size_t at, std::size_t length) {
    int value = 0;
    for (std::size_t i = at; i < at + length; ++i) {
      value = value * 10 + (day[i] - '0');
    }
    return value;
  };
  const int year = number(0, 4);
  const int month = number(5, 2);
  const int dayOfMonth = number(8, 2);
  // Years before 1970 and a month or day of zero are refused. A year has no upper bound other than
  // its four digits.
  if (year < 1970 || month < 1 || month > 12 || dayOfMonth < 1) {
    return false;
  }
  constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Gregorian rule: 2028 is a leap year, 2100 is not (it divides by 100 but not by 400), 2000 is.
  // For "2026-02-29", kDays[1] is 28 and 2026 is no leap year, so 29 is refused.
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return dayOfMonth <= kDays[month - 1] + (month == 2 && leap ? 1 : 0);
}

// Checks run in the page's order (subject, text, days, forward, filters), and only the first fault
// is returned.
VStatus VUserRules::check() const {
  if (VStatus s = CheckLine(vacationSubject, kSubjectMax, "The subject of the reply"); !s.ok()) {
    return s;
  }
  if (VStatus s = CheckLine(vacationText, kReplyMax, "The text of the reply", true); !s.ok()) {
    return s;
  }
  // An empty text is allowed while the reply is off. With the reply on, a text of only spaces and
  // line ends such as " \r\n" counts as empty.
  if (vacationOn && vacationText.find_first_not_of(" \t\r\n") == std::string::npos) {
    return VStatus::Error("A vacation reply needs a text.");
  }
  // Both days share one check through pointer and label pairs, so the message names the day that
  // failed.
  for (const auto& [day, what] : {std::pair{&vacationFirstDay, "The first day"},
                                  std::pair{&vacationLastDay, "The last day"}}) {
    if (!day->empty() && !IsDay(*day)) {
      return VStatus::Error(std::string(what) + " must be a date like 2026-07-01.");
    }
  }
  // Once both pass IsDay, zero-padded "YYYY-MM-DD" texts sort as the calendar does, so
  // "2026-07-01" < "2026-07-14" needs no parsing.
  if (!vacationFirstDay.empty() && !vacationLastDay.empty() && vacationLastDay < vacationFirstDay) {
    return VStatus::Error("The last day of the vacation comes before its first day.");
  }
  if (!forwardTo.empty()) {
    if (VStatus s = CheckLine(forwardTo, kAddressMax, "The forwarding address"); !s.ok()) {
      return s;
    }
    if (!IsSieveRedirectAddress(forwardTo)) {
      return VStatus::Error("The forwarding address is not a mail address (name@domain).");
    }
  }
  if (filters.size() > kFiltersMax) {
    return VStatus::Error("At most " + std::to_string(kFiltersMax) + " filter rules are kept.");
  }
  for (const Filter& filter : filters) {
    // The match is exact and case-sensitive: "from" or "Cc" is refused.
    if (std::find(std::begin(tFields), std::end(tFields), filter.field) == std::end(tFields)) {
      return VStatus::Error("A filter rule looks at From, To or Subject.");
    }
    if (filter.contains.empty()) {
      return VStatus::Error("A filter rule needs a text to look for.");
    }
    if (VStatus s = CheckLine(filter.contains, kContainsMax, "The text of a filter rule");
        !s.ok()) {
      return s;
    }
    if (filter.folder.empty()) {
      return VStatus::Error("A filter rule needs a folder.");
    }
    if (VStatus s = CheckLine(filter.folder, kFolderMax, "The folder of a filter rule"); !s.ok()) {
      return s;
    }
  }
  return VStatus::OK();
}

// Capabilities are gathered first because the require line must come before any command. Each is
// listed only when a command that needs it is written.
std::string VUserRules::script() const {
  std::vector<std::string> capabilities;
  // Days set while the reply is off are kept in the state but leave no trace in the script.
  const bool dated = vacationOn && (!vacationFirstDay.empty() || !vacationLastDay.empty());
  if (vacationOn) {
    capabilities.emplace_back("vacation");
  }
  if (dated) {
    capabilities.emplace_back("date");
    capabilities.emplace_back("relational");
  }
  if (!forwardTo.empty() && forwardKeep) {
    capabilities.emplace_back("copy");
  }
  if (!filters.empty()) {
    capabilities.emplace_back("fileinto");
  }
  // This first line is always written. With nothing set, the script is only this comment, and it
  // still compiles.
  std::string text = "# Made by the account's own page; saving the page replaces it.\r\n";
  if (!capabilities.empty()) {
    text += "require [";
    for (std::size_t i = 0; i < capabilities.size(); ++i) {
      text += (i == 0 ? "" : ", ") + Quoted(capabilities[i]);
    }
    text += "];\r\n";
  }
  if (vacationOn) {
    std::vector<std::string> bounds;
    // "ge" on the first day and "le" on the last day compare the "date" part as text, so both days
    // are included. For 2026-07-01..2026-07-14, a message on July 15th gets no reply.
    if (!vacationFirstDay.empty()) {
      bounds.push_back("currentdate :value \"ge\" \"date\" " + Quoted(vacationFirstDay));
    }
    if (!vacationLastDay.empty()) {
      bounds.push_back("currentdate :value \"le\" \"date\" " + Quoted(vacationLastDay));
    }
    std::string reply = "vacation :days " + std::to_string(kVacationDays);
    if (!vacationSubject.empty()) {
      reply += " :subject " + Quoted(vacationSubject);
    }
    reply += " " + Quoted(vacationText) + ";\r\n";
    // One bound needs a single test; two are joined with allof.
    if (bounds.empty()) {
      text += reply;
    } else if (bounds.size() == 1) {
      text += "if " + bounds.front() + " {\r\n  " + reply + "}\r\n";
    } else {
      text +=
          "if allof (" + bounds[0] + ",\r\n          " + bounds[1] + ") {\r\n  " + reply + "}\r\n";
    }
  }
  // The forward comes after the reply and before the filters. With a kept copy, the filters still
  // run, and a message that no rule files falls to the implicit keep.
  if (!forwardTo.empty()) {
    if (forwardKeep) {
      text += "redirect :copy " + Quoted(forwardTo) + ";\r\n";
    } else {
      // Nothing stays here, so no rule below has anything to file.
      text += "redirect " + Quoted(forwardTo) + ";\r\nstop;\r\n";
    }
  }
  // Each rule ends in stop, so only the first matching rule files the message; the order of
  // `filters` is their priority.
  for (const Filter& filter : filters) {
    text += "if header :contains " + Quoted(HeaderOf(filter.field)) + " " +
            Quoted(filter.contains) + " {\r\n  fileinto " + Quoted(filter.folder) +
            ";\r\n  stop;\r\n}\r\n";
  }
  return text;
}

// Every field is written, even when empty or false, so a saved file holds the whole form.
VSettings VUserRules::toSettings() const {
  VSettings settings;
  settings.addBoolean(vacationOn, keyVacationOn);
  settings.addString(vacationSubject, keyVacationSubject);
  settings.addString(vacationText, keyVacationText);
  settings.addString(vacationFirstDay, keyVacationFirstDay);
  settings.addString(vacationLastDay, keyVacationLastDay);
  settings.addString(forwardTo, keyForwardTo);
  settings.addBoolean(forwardKeep, keyForwardKeep);
  VSettingsArray list;
  for (const Filter& filter : filters) {
    VSettings entry;
    entry.addString(filter.field, keyField);
    entry.addString(filter.contains, keyContains);
    entry.addString(filter.folder, keyFolder);
    list.emplace_back(std::move(entry));
  }
  settings.addArray(std::move(list), keyFilters);
  return settings;
}

VUserRules VUserRules::FromSettings(const VSettings& settings) {
  VUserRules rules;
  (void)settings.getBoolean(rules.vacationOn, keyVacationOn);
  rules.vacationSubject = TextOf(settings, keyVacationSubject);
  rules.vacationText = TextOf(settings, keyVacationText);
  rules.vacationFirstDay = TextOf(settings, keyVacationFirstDay);
  rules.vacationLastDay = TextOf(settings, keyVacationLastDay);
  rules.forwardTo = TextOf(settings, keyForwardTo);
  (void)settings.getBoolean(rules.forwardKeep, keyForwardKeep);
  const VSettingsArray* list = nullptr;
  // Entries that are not dictionaries are skipped. A dictionary missing a key yields an empty
  // text, which check() refuses when the page saves.
  if (settings.getArrayOption(list, keyFilters) && list != nullptr) {
    for (const VSettingsValue& value : *list) {
      if (const VSettings* entry = value.asDictionary()) {
        rules.filters.push_back(
            {TextOf(*entry, keyField), TextOf(*entry, keyContains), TextOf(*entry, keyFolder)});
      }
    }
  }
  return rules;
}
