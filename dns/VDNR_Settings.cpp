// The resolver's keys of the main settings and the values they set.

#include "dns/VDNR.h"

#include <algorithm>

#include "core/VSettings.h"
#include "dns/VDNR_private.h"

// A relaxed load is enough because only this one value is read.
int VDNR::logLevel() {
  return config().theDNRLogLevel.load(std::memory_order_relaxed);
}

std::vector<VDNSServer> VDNR::servers() {
  Config& settings = config();
  std::lock_guard<std::mutex> guard(settings.mutex);
  // The lists are read under the mutex, so a concurrent setSettings cannot replace the configured
  // list in the middle of the choice.
  return ChooseDNSServers(settings.configured, settings.system);
}

std::chrono::milliseconds VDNR::attemptTimeout() {
  return std::chrono::milliseconds(config().timeoutMilliseconds.load());
}

void VDNR::setAttemptTimeout(std::chrono::milliseconds timeout) {
  // The time-out is clamped to at least 1 ms, so zero or negative becomes 1. The time-outer is
  // then woken to pick up the change.
  config().timeoutMilliseconds = std::max<std::int64_t>(timeout.count(), 1);
  wakeTimeouter();
}

void VDNR::getSettings(VSettings& settings) {
  Config& state = config();
  settings.addInt(state.theDNRLogLevel.load(), keyDNRLogLevel);
  const std::int64_t milliseconds = state.timeoutMilliseconds.load();
  // A time-out below the settings' grain (set by tests) is written as one second.
  settings.addTimeDelta(static_cast<std::int32_t>(
                            std::clamp<std::int64_t>(milliseconds / 1000, 1, kMaxTimeoutSeconds)),
                        keyDNSTimeout);
  std::lock_guard<std::mutex> guard(state.mutex);
  // An empty configured list writes no key, so reading the settings back keeps the choice with the
  // system.
  if (!state.configured.empty()) {
    VSettingsArray list;
    for (const VDNSServer& server : state.configured) {
      list.emplace_back(DNSServerToString(server));
    }
    settings.addArray(std::move(list), keyDNSServers);
  }
}

bool VDNR::setSettings(const VSettings& settings) {
  Config& state = config();
  bool acceptable = true;
  std::int32_t level = state.theDNRLogLevel.load();
  if (settings.getInt(level, ruleDNRLogLevel)) {
    state.theDNRLogLevel = level;
  } else {
    acceptable = false;
  }
  // A time-out is stored only when the key is present. Otherwise a 100 ms test time-out, read as 0
  // seconds, would be written back as 0.
  std::int32_t seconds = static_cast<std::int32_t>(state.timeoutMilliseconds.load() / 1000);
  const bool timeoutPresent = settings.contains(keyDNSTimeout);
  if (!settings.getTimeDelta(seconds, ruleDNSTimeout)) {
    acceptable = false;
  } else if (timeoutPresent) {
    state.timeoutMilliseconds = std::int64_t{seconds} * 1000;
  }
  // The server list is touched only when its key is present. Without it, the configured list stays
  // as it was.
  if (const VSettingsValue* value = settings.find(keyDNSServers)) {
    std::vector<VDNSServer> parsed;
    std::optional<std::vector<std::string>> texts = DNSServerTexts(*value);
    bool listGood = texts.has_value();
    for (const std::string& text : texts.value_or(std::vector<std::string>())) {
      std::optional<VDNSServer> server = ParseDNSServer(text);
      if (!server) {
        listGood = false;
        break;
      }
      // Entries past kDNSServersMax are still parsed, so a bad one still refuses the list, but
      // they are not kept.
      if (parsed.size() < kDNSServersMax) {
        parsed.push_back(*server);
      }
    }
    // A list with one bad entry is refused whole: half a list would send queries to
    // servers nobody chose.
    if (listGood) {
      std::lock_guard<std::mutex> guard(state.mutex);
      state.configured = std::move(parsed);
    } else {
      acceptable = false;
    }
  }
  // The wake happens on every call, accepted or not, since the log level or time-out may already
  // have changed.
  wakeTimeouter();
  return acceptable;
}
