// "VDMARCReportSender (Settings)": "DMARCReportSending" and "DMARCReportSender" in the main
// settings.

#include "mailauth/VDMARCReportSender.h"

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

void VDMARCReportSender::Init() {
  RegisterMainSettingsKeeper(
      {"DMARCReports", &VDMARCReportSender::GetSettings, &VDMARCReportSender::SetSettings});
}

void VDMARCReportSender::GetSettings(VSettings& settings) {
  std::lock_guard<std::mutex> guard(settingsLock);
  if (!sendingEnabled) {
    settings.addBoolean(false, keyDMARCReportSending);
  }
  if (!senderAddress.empty()) {
    settings.addString(senderAddress, keyDMARCReportSender);
  }
}

bool VDMARCReportSender::SetSettings(const VSettings& settings) {
  bool enabled = true;
  std::string sender;
  if (!settings.getBoolean(enabled, ruleDMARCReportSending) ||
      !settings.getString(sender, ruleDMARCReportSender) ||
      (!sender.empty() && !IsAddress(sender))) {
    ServerLog(kLogCrashesOnly,
              "the DMARC report settings are not valid; the previous ones are kept");
    return false;
  }
  std::lock_guard<std::mutex> guard(settingsLock);
  sendingEnabled = enabled;
  senderAddress = sender;
  return true;
}

bool VDMARCReportSender::SendingEnabled() {
  std::lock_guard<std::mutex> guard(settingsLock);
  return sendingEnabled;
}

std::string VDMARCReportSender::SenderAddress() {
  std::lock_guard<std::mutex> guard(settingsLock);
  return senderAddress.empty() ? std::string(tPostmaster) + "@" + ServerDomainName : senderAddress;
}
