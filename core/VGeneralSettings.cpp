#include "core/VGeneralSettings.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/VFiles.h"
#include "core/VIPAddress.h"
#include "core/VLog.h"
#include "core/VLoginFailure.h"
#include "core/VMailHostName.h"
#include "core/VServer.h"
#include "core/VText.h"
#include "core/VUtilities_Address.h"

namespace {

std::mutex thePublicAddressMutex;  // a leaf: guards thePublicAddress
std::string thePublicAddress;      // "PublicAddress"; guarded by thePublicAddressMutex
std::atomic<std::int32_t> theMTASTSMaxAge{VGeneralSettings::kMTASTSMaxAgeDefault};

std::mutex theKeepersMutex;                   // a leaf: guards theKeepers
std::vector<VMainSettingsKeeper> theKeepers;  // guarded by theKeepersMutex

// A copy, so that no keeper runs under theKeepersMutex.
std::vector<VMainSettingsKeeper> MainSettingsKeepers() {
  std::lock_guard<std::mutex> guard(theKeepersMutex);
  return theKeepers;
}

// "DomainName" as it can stand in greetings, "Received:" lines and Message-IDs, without the
// trailing dot of a fully qualified name; none (logged) when the value is not a host name, so
// the caller keeps the old one. An absent key gives none silently.
std::optional<std::string> ReadDomainName(const VSettings& settings) {
  const VSettingsValue* value = settings.find(VGeneralSettings::keyDomainName);
  if (value == nullptr) {
    return std::nullopt;
  }
  const std::string* text = value->asString();
  std::string_view name = text != nullptr ? std::string_view(*text) : std::string_view();
  const bool hostName = IsValidHostName(name);
  if (hostName && name.ends_with('.')) {
    name.remove_suffix(1);  // "host." cannot stand in a HELO or a Message-ID
  }
  // A name cut to fit would name another host: too long is refused, not cut.
  if (!hostName || name.size() > VGeneralSettings::ruleDomainName.maxLength) {
    ServerLog(kLogCrashesOnly, "DomainName is not a valid host name; %s is kept", ServerDomainName);
    return std::nullopt;
  }
  return std::string(name);
}

// Applies "MailHostName" when `settings` has it; false (logged) when it is not a host name.
// `absentIsDefault`: a missing key sets the default instead of keeping the name.
bool ApplyMailHostName(const VSettings& settings, bool absentIsDefault) {
  const VSettingsValue* value = settings.find(VGeneralSettings::keyMailHostName);
  if (value == nullptr) {
    return !absentIsDefault || SetMailHostName("");
  }
  const std::string* text = value->asString();
  if (text == nullptr || !SetMailHostName(*text)) {
    ServerLog(kLogCrashesOnly, "MailHostName is not a valid host name; %s is kept", MailHostName());
    return false;
  }
  return true;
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
  // Written when empty too: the key is there to be found, and empty means DomainName.
  settings.addString(ConfiguredMailHostName(), VGeneralSettings::keyMailHostName);
  settings.addTimeDelta(
      static_cast<std::int32_t>(
          std::chrono::duration_cast<std::chrono::seconds>(VLoginFailure::Delay()).count()),
      VLoginFailure::keyLoginFailureDelay);
  settings.addString(VGeneralSettings::publicAddress(), VGeneralSettings::keyPublicAddress);
  settings.addTimeDelta(theMTASTSMaxAge.load(), VGeneralSettings::keyMTASTSMaxAge);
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

void VGeneralSettings::init() {
  ServerDomainName.reserve(kAddressStringMax + 1);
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

bool VGeneralSettings::applySettings(const VSettings& settings) {
  // The layers that keep keys here (queue files, resolver, dequeuer) read theirs first.
  // A bad value keeps the previous one and nothing else is affected; start-up goes on with
  // the rest, the settings page refuses the form.
  bool acceptable = true;
  for (const VMainSettingsKeeper& keeper : MainSettingsKeepers()) {
    acceptable = keeper.setSettings(settings) && acceptable;
  }
  std::int32_t level = theServerLogLevel.load();
  if (settings.getInt(level, ruleLogLevel)) {
    theServerLogLevel = level;
  } else {
    acceptable = false;
  }
  // "EnqueuerLogLevel" is read here when the enqueuer lands.
  if (std::optional<std::string> domain = ReadDomainName(settings)) {
    ServerDomainName.assign(*domain);  // keeps the buffer reserved by the settings page
  }
  acceptable = ApplyMailHostName(settings, false) && acceptable;
  AnnounceMailHostName();  // an unset MailHostName follows DomainName
  std::int32_t loginFailureDelay = 0;
  if (settings.contains(VLoginFailure::keyLoginFailureDelay)) {
    if (settings.getTimeDelta(loginFailureDelay, ruleLoginFailureDelay)) {
      VLoginFailure::SetDelay(std::chrono::seconds(loginFailureDelay));
    } else {
      acceptable = false;
    }
  }
  if (const VSettingsValue* value = settings.find(keyPublicAddress)) {
    const std::string* text = value->asString();
    if (text == nullptr || !setPublicAddress(*text)) {
      ServerLog(kLogCrashesOnly, "PublicAddress is not an IPv4 or IPv6 address; %s is kept",
                publicAddress());
      acceptable = false;
    }
  }
  std::int32_t maxAge = 0;
  if (settings.contains(keyMTASTSMaxAge)) {
    if (settings.getTimeDelta(maxAge, ruleMTASTSMaxAge)) {
      theMTASTSMaxAge = maxAge;
    } else {
      acceptable = false;
    }
  }
  // Finally the IP lists refresh the main domain's addresses, when they land.
  return acceptable;
}

bool VGeneralSettings::reloadMailHostName() {
  const std::string path = SettingsFilePath(tMainSettingsName);
  VResult<VSettings> stored =
      FileExists(path) ? LoadSettingsFile(path) : VResult<VSettings>(VSettings());
  if (!stored.ok()) {
    ServerLog(kLogCrashesOnly, "failed to read the main settings");
    ServerLog(kLogFailures, "%s", stored.status().text());
    return false;
  }
  return ApplyMailHostName(stored.value(), true);
}

bool VGeneralSettings::IsPublicAddressText(std::string_view address) {
  if (address.empty()) {
    return true;
  }
  // Leading zeros are refused: "010" would read as another number elsewhere.
  const std::optional<VIPAddress> parsed = VIPAddress::Parse(address);
  return parsed && !parsed->isUnspecified();
}

std::int32_t VGeneralSettings::mtaSTSMaxAge() {
  return theMTASTSMaxAge.load();
}

std::string VGeneralSettings::publicAddress() {
  std::lock_guard<std::mutex> guard(thePublicAddressMutex);
  return thePublicAddress;
}

bool VGeneralSettings::setPublicAddress(std::string_view address) {
  if (!IsPublicAddressText(address)) {
    return false;
  }
  // Kept in the form it is shown and compared in: "::ffff:192.0.2.1" is the IPv4 address,
  // and IPv6 is written as RFC 5952 has it, as the records the tool proposes are.
  const std::string canonical =
      address.empty() ? std::string() : VIPAddress::Parse(address)->text();
  std::lock_guard<std::mutex> guard(thePublicAddressMutex);
  thePublicAddress = canonical;
  return true;
}
