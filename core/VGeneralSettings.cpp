#include "core/VGeneralSettings.h"

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/VFiles.h"
#include "core/VLog.h"
#include "core/VServer.h"
#include "core/VText.h"

namespace {

std::mutex theKeepersMutex;                   // a leaf: guards theKeepers
std::vector<VMainSettingsKeeper> theKeepers;  // guarded by theKeepersMutex

// A copy, so that no keeper runs under theKeepersMutex.
std::vector<VMainSettingsKeeper> MainSettingsKeepers() {
  std::lock_guard<std::mutex> guard(theKeepersMutex);
  return theKeepers;
}

}  // namespace

void RegisterMainSettingsKeeper(const VMainSettingsKeeper& keeper) {
  std::lock_guard<std::mutex> guard(theKeepersMutex);
  for (VMainSettingsKeeper& existing : theKeepers) {
    if (std::string_view(existing.name) == keeper.name) {
      existing = keeper;
      return;
    }
  }
  theKeepers.push_back(keeper);
}

std::optional<VSettings> GetServerSettings() {
  VSettings settings;
  settings.addInt(theServerLogLevel.load(), VGeneralSettings::keyLogLevel);
  // "EnqueuerLogLevel" comes here, right after "LogLevel", when the enqueuer lands.
  settings.addString(ServerDomainName, VGeneralSettings::keyDomainName);
  // Then the keys of the layers that keep some here (queue files, resolver, dequeuer).
  for (const VMainSettingsKeeper& keeper : MainSettingsKeepers()) {
    keeper.getSettings(settings);
  }
  return settings;
}

VStatus UpdateServerSettings() {
  VStatus status = VStatus::OK();
  if (std::optional<VSettings> settings = GetServerSettings()) {
    // One atomic replacement: never an empty file first, never a half-written one.
    status = WriteSettingsFile(SettingsFilePath(VGeneralSettings::tMainSettingsName), *settings);
    if (!status.ok()) {
      ServerLog(kLogCrashesOnly, "failed to update the main settings file");
      ServerLog(kLogFailures, "%s", status.text());
    }
  } else {
    ServerLog(kLogCrashesOnly, "failed to compose the main settings dictionary");
    status = VStatus::Error("failed to compose the main settings dictionary");
  }
  // The IP lists refresh the main domain's addresses here, in every case, when they land.
  return status;
}

void VGeneralSettings::restoreSettings() {
  const std::string path = SettingsFilePath(tMainSettingsName);
  if (!FileExists(path)) {
    return;  // every default stays
  }
  VResult<VSettings> stored = LoadSettingsFile(path);
  if (!stored.ok()) {
    ServerLog(kLogCrashesOnly, "failed to read the main settings");
    ServerLog(kLogFailures, "%s", stored.status().text());
    return;
  }
  applySettings(stored.value());
}

void VGeneralSettings::applySettings(const VSettings& settings) {
  // The layers that keep keys here (queue files, resolver, dequeuer) read theirs first.
  // Their results, like the ones below, are deliberately ignored: a bad value keeps the
  // previous one and nothing else is affected.
  for (const VMainSettingsKeeper& keeper : MainSettingsKeepers()) {
    [[maybe_unused]] const bool accepted = keeper.setSettings(settings);
  }
  std::int32_t level = theServerLogLevel.load();
  if (settings.getInt(level, kLogCrashesOnly, kLogAllInfo, keyLogLevel)) {
    theServerLogLevel = level;
  }
  // "EnqueuerLogLevel" is read here when the enqueuer lands.
  std::string domain = ServerDomainName;
  // An empty name would leave greetings and message IDs without a domain: keep the old one.
  if (settings.getString(domain, kAddressStringMax, keyDomainName) && !domain.empty()) {
    ServerDomainName = domain;
  }
  // Finally the IP lists refresh the main domain's addresses, when they land.
}
