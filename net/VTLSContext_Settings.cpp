// The main-settings keys of TLS, and reading them again on SIGHUP. Kept apart from the
// contexts so that code using TLS sessions does not need the main-settings machinery.

#include "net/VTLSContext.h"

#include <string>
#include <utility>

#include "core/VFiles.h"
#include "core/VGeneralSettings.h"
#include "core/VLog.h"
#include "core/VServer.h"
#include "core/VSettings.h"
#include "net/VTLSContext_private.h"

void VTLSContext::Init() {
  RegisterMainSettingsKeeper({"TLS", &VTLSContext::GetSettings, &VTLSContext::SetSettings});
}

VStatus VTLSContext::Reload() {
  // The administrator may have named other files meanwhile: the two keys are read again.
  const std::string path = SettingsFilePath(VGeneralSettings::tMainSettingsName);
  if (FileExists(path)) {
    VResult<VSettings> stored = LoadSettingsFile(path);
    if (stored.ok()) {
      (void)SetSettings(stored.value());  // a bad value is logged and keeps the old one
    } else {
      ServerLog(kLogFailures, "TLS settings not read again: %s", stored.status().text());
    }
  }
  return Load();
}

void VTLSContext::GetSettings(VSettings& settings) {
  const VTLSFileSettings files = ConfiguredTLSFiles();
  if (!files.certificateFile.empty())
    settings.addString(files.certificateFile, keyTLSCertificateFile);
  if (!files.privateKeyFile.empty())
    settings.addString(files.privateKeyFile, keyTLSPrivateKeyFile);
  if (!files.trustFile.empty())
    settings.addString(files.trustFile, keyTLSTrustFile);
  if (HandshakeTimeOut() != kDefaultHandshakeTimeOut)
    settings.addTimeDelta(HandshakeTimeOut(), keyTLSHandshakeTimeOut);
  if (FileCheckInterval() != kDefaultFileCheckInterval)
    settings.addTimeDelta(FileCheckInterval(), keyTLSFileCheckInterval);
}

bool VTLSContext::SetSettings(const VSettings& settings) {
  VTLSFileSettings files;
  std::int32_t timeOut = kDefaultHandshakeTimeOut;
  std::int32_t checkInterval = kDefaultFileCheckInterval;
  if (!settings.getString(files.certificateFile, ruleTLSCertificateFile) ||
      !settings.getString(files.privateKeyFile, ruleTLSPrivateKeyFile) ||
      !settings.getString(files.trustFile, ruleTLSTrustFile) ||
      !settings.getTimeDelta(timeOut, ruleTLSHandshakeTimeOut) ||
      !settings.getTimeDelta(checkInterval, ruleTLSFileCheckInterval)) {
    ServerLog(kLogCrashesOnly, "the TLS settings are not valid; the previous ones are kept");
    return false;
  }
  SetConfiguredTLSFiles(std::move(files));
  SetHandshakeTimeOut(timeOut);
  SetFileCheckInterval(checkInterval);
  return true;
}
