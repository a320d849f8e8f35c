#include "core/VModule.h"

#include <algorithm>
#include <utility>

#include "core/VFiles.h"
#include "core/VServer.h"
#include "core/VUtilities_Time.h"

namespace {

// The registry. Filled and torn down on the main thread; only read in between, so no lock.
struct VModuleRegistry {
  std::vector<std::unique_ptr<VModule>> modules;  // creation order; the only owner
  std::vector<VModule*> accessModules;            // not owned; members of `modules`
};

std::unique_ptr<VModuleRegistry> theRegistry;

// Reserved like the fixed arrays the registry was sized for; growing past them is fine.
constexpr std::size_t kModulesRoom = 20;
constexpr std::size_t kAccessModulesRoom = 10;

constexpr std::int32_t kDefaultLogLevel = 3;  // a module configured without a settings file

}  // namespace

// ---- Class-wide registry ---------------------------------------------------------------

void VModule::Init() {
  if (theRegistry) {
    return;
  }
  theRegistry = std::make_unique<VModuleRegistry>();
  theRegistry->modules.reserve(kModulesRoom);
  theRegistry->accessModules.reserve(kAccessModulesRoom);
}

void VModule::Close() {
  if (!theRegistry) {
    return;
  }
  auto& modules = theRegistry->modules;
  ServerLog(kLogLowLevel, "closing %d Modules", modules.size());
  for (auto& module : modules) {
    module->close();
  }
  ServerLog(kLogLowLevel, "releasing %d Modules", modules.size());
  // Released one by one in creation order, as they were closed.
  for (auto& module : modules) {
    module.reset();
  }
  theRegistry.reset();
}

void VModule::RestoreSettings() {
  if (!theRegistry) {
    return;
  }
  ServerLog(kLogLowLevel, "restoring settings of %d Modules", theRegistry->modules.size());
  for (auto& module : theRegistry->modules) {
    // The result is only logged by the module itself; one badly configured module must
    // not keep the others from starting.
    [[maybe_unused]] const bool applied = module->restoreSettings();
  }
}

VModule* VModule::Register(std::unique_ptr<VModule> module) {
  if (!theRegistry || !module) {
    return nullptr;
  }
  VModule* registered = module.get();
  theRegistry->modules.push_back(std::move(module));
  return registered;
}

std::optional<VRouteResult> VModule::RouteAddress(std::string& domain, std::string& localName,
                                                  VModule*& module) {
  if (!theRegistry) {
    return std::nullopt;
  }
  // A module that must own an address wins over every module that would only take it as a
  // last resort, whatever their order.
  for (const bool final : {false, true}) {
    for (auto& candidate : theRegistry->modules) {
      if (auto answer = candidate->routeAddress(domain, localName, final)) {
        module = candidate.get();
        return answer;
      }
    }
  }
  return std::nullopt;
}

std::vector<VModule*> VModule::Modules() {
  std::vector<VModule*> result;
  if (theRegistry) {
    for (auto& module : theRegistry->modules) {
      result.push_back(module.get());
    }
  }
  return result;
}

VModule* VModule::Find(std::string_view name) {
  if (!theRegistry) {
    return nullptr;
  }
  for (auto& module : theRegistry->modules) {
    if (name == module->name()) {
      return module.get();
    }
  }
  return nullptr;
}

void VModule::AddAccessModule(VModule* module) {
  if (!theRegistry || module == nullptr) {
    return;
  }
  auto& list = theRegistry->accessModules;
  if (std::find(list.begin(), list.end(), module) == list.end()) {
    list.push_back(module);
  }
}

void VModule::RemoveAccessModule(VModule* module) {
  if (!theRegistry) {
    return;
  }
  std::erase(theRegistry->accessModules, module);
}

std::vector<VModule*> VModule::AccessModules() {
  return theRegistry ? theRegistry->accessModules : std::vector<VModule*>();
}

// ---- Instance --------------------------------------------------------------------------

VModule::VModule(const char* name) : name_(name) {}

VModule::~VModule() {
  log(kLogLowLevel, "dealloc");
}

void VModule::close() {}

std::optional<VRouteResult> VModule::routeAddress(std::string& /*domain*/,
                                                  std::string& /*localName*/, bool /*final*/) {
  return std::nullopt;
}

void VModule::enqueue(const std::shared_ptr<VMessage>& /*message*/, std::string_view /*host*/,
                      VAddress* /*head*/, VAddress* /*tail*/) {
  log(kLogCrashesOnly, "enqueueing is not implemented");
}

void VModule::rememberDelay(std::uint32_t untilTime, std::string_view host) {
  const std::int64_t fromNow =
      static_cast<std::int64_t>(untilTime) - static_cast<std::int64_t>(GetGMTTime());
  log(kLogCrashesOnly, "cannot remember %d-seconds delay for %s: not implemented", fromNow, host);
}

void VModule::countOpenSessions(VMetrics::Gauges& /*gauges*/) {}

bool VModule::setSettings(const VSettings* settings) {
  if (settings == nullptr) {
    logLevel_ = kDefaultLogLevel;
    return true;
  }
  std::int32_t level = logLevel_;
  if (!settings->getInt(level, ruleLogLevel)) {
    return false;
  }
  logLevel_ = level;
  return true;
}

std::optional<VSettings> VModule::getSettings() const {
  VSettings settings;
  settings.addInt(logLevel_.load(), keyLogLevel);
  return settings;
}

std::string VModule::settingsFilePath() const {
  return SettingsFilePath(name_);
}

bool VModule::restoreSettings() {
  const std::string path = settingsFilePath();
  if (!FileExists(path)) {
    const bool applied = setSettings(nullptr);
    if (!applied) {
      log(kLogCrashesOnly, "failed to set default settings");
    }
    return applied;
  }
  VResult<VSettings> stored = LoadSettingsFile(path);
  if (!stored.ok()) {
    // Nothing is applied: the module stays as it was created (its listeners closed, say)
    // until an operator submits its settings page.
    log(kLogCrashesOnly, "failed to read the settings");
    log(kLogFailures, "%s", stored.status().text());
    return false;
  }
  if (!setSettings(&stored.value())) {
    log(kLogCrashesOnly, "stored settings have incorrect values");
    return false;
  }
  return true;
}

VStatus VModule::updateSettings() const {
  const std::optional<VSettings> settings = getSettings();
  if (!settings) {
    log(kLogCrashesOnly, "failed to compose the settings dictionary");
    return VStatus::Error("failed to compose the settings dictionary");
  }
  // Written whole to a temporary file that then replaces the old one, so a failure (a
  // full disk, say) leaves the previous settings intact; the file is never empty.
  VStatus written = WriteSettingsFile(settingsFilePath(), *settings);
  if (!written.ok()) {
    log(kLogCrashesOnly, "failed to update the settings file");
    log(kLogFailures, "%s", written.text());
  }
  return written;
}

void VModule::withHostsQueue(const std::function<void(VHostsQueue&)>& /*visit*/) {}
