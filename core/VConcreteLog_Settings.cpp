/*
 * Loads, saves and range-checks the three tunables: swap interval, delete interval and size limit.
 * They are kept in atomics that the writer thread reads. restoreSettings applies values from the
 * settings file in a fixed order and stops at the first one its rule rejects. updateSettings
 * writes all three back under keys taken from the same rules, so a saved file reads back
 * unchanged. The setters store a value only inside its accepted range.
 */
#include "core/VConcreteLog.h"

#include <limits>

#include "core/VFiles.h"
#include "core/VServer.h"
#include "core/VSettings.h"

namespace {

// The keys are taken from the read rules, so writing and reading use the same names.
constexpr std::string_view keySwapInterval = VConcreteLog::ruleSwapInterval.key;
constexpr std::string_view keyDeleteInterval = VConcreteLog::ruleDeleteInterval.key;
constexpr std::string_view keySizeLimit = VConcreteLog::ruleSizeLimit.key;

}  // namespace

void VConcreteLog::restoreSettings() {
  const std::string& path = setup_.settingsPath;
  // With no path or no file the log keeps the values it started with.
  if (path.empty() || !FileExists(path)) {
    return;  // the defaults apply
  }
  const std::optional<VSettings> settings = ReadSettingsFile(path);
  if (!settings) {
    ConsoleLine("Failed to read the Log settings");
    return;
  }
  // Values read before a bad one stay applied.
  std::int32_t value = swapIntervalInSeconds_.load();
  // The order is swap, then delete, then size; a failure at the delete interval leaves the swap
  // interval already stored and the size limit never read.
  if (!settings->getTimeDelta(value, ruleSwapInterval)) {
    ConsoleLine("Log Settings values are incorrect, using defaults");
    return;
  }
  swapIntervalInSeconds_.store(value);
  value = deleteIntervalInSeconds_.load();
  if (!settings->getTimeDelta(value, ruleDeleteInterval)) {
    ConsoleLine("Log Settings values are incorrect, using defaults");
    return;
  }
  deleteIntervalInSeconds_.store(value);
  value = fileSizeLimit_.load();
  if (!settings->getInt(value, ruleSizeLimit)) {
    ConsoleLine("Log Settings values are incorrect, using defaults");
    return;
  }
  fileSizeLimit_.store(value);
}

void VConcreteLog::updateSettings() {
  const std::string& path = setup_.settingsPath;
  // Without a settings path nothing is persisted, and no error is logged.
  if (path.empty()) {
    return;
  }
  VSettings settings;
  settings.addTimeDelta(swapIntervalInSeconds_.load(), keySwapInterval);
  settings.addTimeDelta(deleteIntervalInSeconds_.load(), keyDeleteInterval);
  settings.addInt(fileSizeLimit_.load(), keySizeLimit);
  // Checked before writing, so the message can tell a failed update from a failed creation.
  const bool existed = FileExists(path);
  VStatus status = WriteSettingsFile(path, settings);
  if (!status.ok()) {
    ServerLog(0, existed ? "failed to update the Log settings file"
                         : "failed to create the Log settings file");
  }
}

bool VConcreteLog::setSwapInterval(std::int32_t seconds) {
  // Both bounds are inclusive: the tests accept 900 and 86400 and reject 899 and 86401.
  if (seconds < kMinSwapInterval || seconds > kMaxSwapInterval) {
    return false;
  }
  swapIntervalInSeconds_.store(seconds);
  return true;
}

bool VConcreteLog::setDeleteInterval(std::int32_t seconds) {
  // Only a lower bound applies; 259200 is accepted and 259199 is not.
  if (seconds < kMinDeleteInterval) {
    return false;
  }
  deleteIntervalInSeconds_.store(seconds);
  return true;
}

bool VConcreteLog::setSizeLimit(std::int32_t bytes) {
  // The tests accept -1 and 0 here and reject -2.
  if (bytes < kMinSizeLimit) {
    return false;
  }
  fileSizeLimit_.store(bytes);
  return true;
}
