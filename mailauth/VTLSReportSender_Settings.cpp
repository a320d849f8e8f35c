// "VTLSReportSender (Settings)": "TLSReportSending" and "TLSReportSender" in the main settings.

#include "mailauth/VTLSReportSender.h"

#include <mutex>

#include "core/VGeneralSettings.h"
#include "core/VLog.h"
#include "core/VServer.h"

namespace {

std::mutex settingsLock;     // a leaf: guards the two below
bool sendingEnabled = true;  // guarded by settingsLock
std::string senderAddress;   // guarded by settingsLock; empty: postmaster of the main domain

bool IsAddress(std::string_view text) {
  const std::size_t at = text.find('@');
  return at != 0 && at != std::string_view::npos && at + 1 < text.size() &&
         text.find_first_of(" \t\r\n<>,\"") == std::string_view::npos;
}

}  // namespace

void VTLSReportSender::Init() {
  RegisterMainSettingsKeeper(
      {"TLSReports", &VTLSReportSender::GetSettings, &VTLSReportSender::SetSettings});
}

void VTLSReportSender::GetSettings(VSettings& settings) {
  std::lock_guard<std::mutex> guard(settingsLock);
  if (!sendingEnabled) {
    settings.addBoolean(false, keyTLSReportSending);
  }
  if (!senderAddress.empty()) {
    settings.addString(senderAddress, keyTLSReportSender);
  }
}

bool VTLSReportSender::SetSettings(const VSettings& settings) {
  bool enabled = true;
  std::string sender;
  if (!settings.getBoolean(enabled, ruleTLSReportSending) ||
      !settings.getString(sender, ruleTLSReportSender) || (!sender.empty() && !IsAddress(sender))) {
    ServerLog(kLogCrashesOnly, "the TLS report settings are not valid; the previous ones are kept");
    return false;
  }
  std::lock_guard<std::mutex> guard(settingsLock);
  sendingEnabled = enabled;
  senderAddress = sender;
  return true;
}

bool VTLSReportSender::SendingEnabled() {
  std::lock_guard<std::mutex> guard(settingsLock);
  return sendingEnabled;
}

std::string VTLSReportSender::SenderAddress() {
  std::lock_guard<std::mutex> guard(settingsLock);
  return senderAddress.empty() ? std::string(tPostmaster) + "@" + ServerDomainName : senderAddress;
}
