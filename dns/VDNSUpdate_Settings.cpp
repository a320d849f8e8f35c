// "VDNSUpdate (Settings)": the keys of the main settings and the key file they name.

#include <string>

#include "core/VFiles.h"
#include "core/VGeneralSettings.h"
#include "core/VServer.h"
#include "core/VSettings.h"
#include "dns/VDNSPacket.h"
#include "dns/VDNSServers.h"
#include "dns/VDNSUpdate_private.h"
#include "dns/VTSIGKeyFile.h"

namespace {

// A key file holds one or a few keys; anything much larger is not one.
constexpr std::size_t kKeyFileMax = 64 * 1024;

std::string WithoutTrailingDot(std::string text) {
  if (text.ends_with('.')) {
    text.pop_back();
  }
  return text;
}

// A settings path as the process sees it: absolute, or inside the base directory.
std::string ResolvePath(const std::string& path) {
  if (!path.empty() && path.front() == '/') {
    return path;
  }
  return PathInBaseDirectory(path);
}

// A key or zone name: sendable, and without the blanks a looked-up name may hold.
bool IsKeyOrZoneName(std::string_view name) {
  return IsQueryableHostName(name) && name.find(' ') == std::string_view::npos;
}

std::string Lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return text;
}

}  // namespace

VDNSUpdate::Config& VDNSUpdate::config() {
  static Config* theConfig = new Config();  // never destroyed: updates may run during exit
  return *theConfig;
}

VDNSUpdateSettings VDNSUpdate::MainSettings() {
  Config& state = config();
  std::lock_guard<std::mutex> guard(state.mutex);
  return state.settings;
}

void VDNSUpdate::Init() {
  RegisterMainSettingsKeeper({"DNSUpdate", &VDNSUpdate::GetSettings, &VDNSUpdate::SetSettings});
}

bool VDNSUpdate::IsEnabled() {
  return !MainSettings().server.empty();
}

void VDNSUpdate::GetSettings(VSettings& settings) {
  const VDNSUpdateSettings current = MainSettings();
  const std::pair<const std::string*, const char*> keys[] = {
      {&current.server, keyDNSUpdateServer},
      {&current.keyName, keyDNSUpdateKeyName},
      {&current.keyAlgorithm, keyDNSUpdateKeyAlgorithm},
      {&current.keyFile, keyDNSUpdateKeyFile},
      {&current.zone, keyDNSUpdateZone}};
  for (const auto& [value, key] : keys) {
    if (!value->empty()) {
      settings.addString(*value, key);
    }
  }
}

bool VDNSUpdate::ReadSettings(const VSettings& settings, VDNSUpdateSettings& next) {
  next = VDNSUpdateSettings();
  if (!settings.getString(next.server, ruleDNSUpdateServer) ||
      !settings.getString(next.keyName, ruleDNSUpdateKeyName) ||
      !settings.getString(next.keyAlgorithm, kNameMax, keyDNSUpdateKeyAlgorithm) ||
      !settings.getString(next.keyFile, ruleDNSUpdateKeyFile) ||
      !settings.getString(next.zone, ruleDNSUpdateZone)) {
    return false;
  }
  next.keyName = WithoutTrailingDot(next.keyName);
  next.zone = WithoutTrailingDot(next.zone);
  next.keyAlgorithm = Lower(next.keyAlgorithm);
  return (next.server.empty() || ParseDNSServer(next.server).has_value()) &&
         (next.keyName.empty() || IsKeyOrZoneName(next.keyName)) &&
         (next.zone.empty() || IsKeyOrZoneName(next.zone)) &&
         (next.keyAlgorithm.empty() || TSIGAlgorithmNamed(next.keyAlgorithm).has_value());
}

VDNSUpdateSettings VDNSUpdate::ResolveSettings(const VDNSUpdateSettings& mainSettings,
                                               const VDNSUpdateSettings& own) {
  if (!own.server.empty()) {
    return own;
  }
  VDNSUpdateSettings resolved = mainSettings;
  for (auto field : {&VDNSUpdateSettings::keyName, &VDNSUpdateSettings::keyAlgorithm,
                     &VDNSUpdateSettings::keyFile, &VDNSUpdateSettings::zone}) {
    if (!(own.*field).empty()) {
      resolved.*field = own.*field;
    }
  }
  return resolved;
}

bool VDNSUpdate::SetSettings(const VSettings& settings) {
  VDNSUpdateSettings next;
  if (!ReadSettings(settings, next)) {
    ServerLog(kLogCrashesOnly, "the DNS update settings are not valid; the previous ones are kept");
    return false;
  }
  Config& state = config();
  std::lock_guard<std::mutex> guard(state.mutex);
  state.settings = std::move(next);
  return true;
}

VResult<std::optional<VTSIGKey>> LoadDNSUpdateKey(const VDNSUpdateSettings& settings) {
  if (settings.keyFile.empty()) {
    if (!settings.keyName.empty()) {
      return VStatus::Error(std::string(VDNSUpdate::keyDNSUpdateKeyName) + " is set but " +
                            VDNSUpdate::keyDNSUpdateKeyFile + " is empty");
    }
    return std::optional<VTSIGKey>();
  }
  const std::string path = ResolvePath(settings.keyFile);
  VResult<std::string> text = LoadWholeFile(path, kKeyFileMax);
  if (!text.ok()) {
    return VStatus::Error("the DNS update key file: " + text.status().text());
  }
  VResult<VTSIGKeyFileEntry> entry = ReadTSIGKeyFile(text.value(), settings.keyName);
  if (!entry.ok()) {
    return VStatus::Error(path + ": " + entry.status().text());
  }
  VTSIGKey key;
  key.name = settings.keyName.empty() ? entry.value().name : settings.keyName;
  if (key.name.empty()) {
    return VStatus::Error(path + ": the file names no key and " + VDNSUpdate::keyDNSUpdateKeyName +
                          " is empty");
  }
  if (!IsKeyOrZoneName(key.name)) {
    return VStatus::Error(path + ": the key name is not a host name");
  }
  const std::string& fileAlgorithm = entry.value().algorithm;
  std::optional<VTSIGAlgorithm> named = TSIGAlgorithmNamed(fileAlgorithm);
  if (!fileAlgorithm.empty() && !named) {
    return VStatus::Error(path + ": the key's algorithm " + fileAlgorithm +
                          " is not offered (hmac-sha256, hmac-sha512, hmac-sha1)");
  }
  std::optional<VTSIGAlgorithm> configured = TSIGAlgorithmNamed(settings.keyAlgorithm);
  if (named && configured && *named != *configured) {
    return VStatus::Error(path + ": the key's algorithm is " + fileAlgorithm + ", " +
                          VDNSUpdate::keyDNSUpdateKeyAlgorithm + " says " + settings.keyAlgorithm);
  }
  key.algorithm = configured.value_or(named.value_or(VTSIGAlgorithm::kHMACSHA256));
  key.secret = std::move(entry.value().secret);
  return std::optional<VTSIGKey>(std::move(key));
}
