#include "health/VDoctorSettings.h"

#include <mutex>

#include "core/VLog.h"
#include "core/VSettings.h"
#include "core/VUtilities_Address.h"

namespace {

struct State {
  std::mutex mutex;  // a leaf: guards the rest
  std::vector<VDoctorBlocklist> blocklists;
  std::string port25Domain;
};

std::vector<VDoctorBlocklist> DefaultBlocklists() {
  std::vector<VDoctorBlocklist> lists;
  for (const std::string& text : DefaultDoctorBlocklistTexts()) {
    lists.push_back(ParseDoctorBlocklist(text).value());
  }
  return lists;
}

State& TheState() {
  static State state{.mutex = {}, .blocklists = DefaultBlocklists(), .port25Domain = {}};
  return state;
}

// The entries of the setting: an array of texts, or one text with entries separated by ";".
std::optional<std::vector<std::string>> EntryTexts(const VSettingsValue& value) {
  std::vector<std::string> texts;
  if (const VSettingsArray* array = value.asArray()) {
    for (const VSettingsValue& item : *array) {
      const std::string* text = item.asString();
      if (text == nullptr) {
        return std::nullopt;
      }
      texts.push_back(*text);
    }
    return texts;
  }
  const std::string* text = value.asString();
  if (text == nullptr) {
    return std::nullopt;
  }
  std::size_t start = 0;
  while (start <= text->size()) {
    const std::size_t end = std::min(text->find(';', start), text->size());
    if (text->find_first_not_of(" \t", start) < end) {
      texts.push_back(text->substr(start, end - start));
    }
    start = end + 1;
  }
  return texts;
}

}  // namespace

std::vector<VDoctorBlocklist> VDoctorSettings::Blocklists() {
  State& state = TheState();
  std::lock_guard<std::mutex> guard(state.mutex);
  return state.blocklists;
}

std::string VDoctorSettings::Port25Domain() {
  State& state = TheState();
  std::lock_guard<std::mutex> guard(state.mutex);
  return state.port25Domain;
}

void VDoctorSettings::getSettings(VSettings& settings) {
  VSettingsArray lists;
  for (const VDoctorBlocklist& list : Blocklists()) {
    lists.emplace_back(list.text());
  }
  settings.addArray(std::move(lists), keyDoctorBlocklists);
  const std::string domain = Port25Domain();
  if (!domain.empty()) {
    settings.addString(domain, keyDoctorPort25Domain);
  }
}

bool VDoctorSettings::setSettings(const VSettings& settings) {
  State& state = TheState();
  bool acceptable = true;
  if (const VSettingsValue* value = settings.find(keyDoctorBlocklists)) {
    std::vector<VDoctorBlocklist> lists;
    const std::optional<std::vector<std::string>> texts = EntryTexts(*value);
    bool good = texts.has_value();
    for (const std::string& text : texts.value_or(std::vector<std::string>())) {
      VResult<VDoctorBlocklist> list = ParseDoctorBlocklist(text);
      if (!list.ok()) {
        ServerLog(kLogCrashesOnly, "%s refused: %s", keyDoctorBlocklists, list.status().text());
        good = false;
        break;
      }
      lists.push_back(std::move(list.value()));
    }
    if (good) {
      std::lock_guard<std::mutex> guard(state.mutex);
      state.blocklists = std::move(lists);
    }
    acceptable = acceptable && good;
  }
  std::string domain = Port25Domain();
  if (settings.getString(domain, ruleDoctorPort25Domain)) {
    if (domain.ends_with('.')) {
      domain.pop_back();
    }
    if (domain.empty() || IsValidHostName(domain)) {
      std::lock_guard<std::mutex> guard(state.mutex);
      state.port25Domain = domain;
    } else {
      ServerLog(kLogCrashesOnly, "%s refused: not a domain name: %s", keyDoctorPort25Domain,
                domain);
      acceptable = false;
    }
  } else {
    acceptable = false;
  }
  return acceptable;
}
