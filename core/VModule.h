#pragma once
// VModule: the base class of every protocol or service module ("LOCAL", "SMTP", "POP",
// "IMAP", "PWD", "HTTP"), and the class-wide registry of all modules in creation order.
//
// Threads: the registry is filled, configured and torn down on the main thread; between
// start-up and shutdown it is only read (routing runs on the enqueuer and SMTP session
// threads), so it has no lock. `logLevel_` is atomic because web pages change it while
// other threads log. Subclasses guard their own state in setSettings() and the hooks.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/VLog.h"
#include "core/VMetrics.h"
#include "core/VRouteResult.h"
#include "core/VSettingRule.h"
#include "core/VSettings.h"
#include "core/VStatus.h"

class VMessage;
class VAddress;
class VHostsQueue;

// Each module has a page in the "Settings" realm under its name (web/VModulePages.h).
class VModule {
 public:
  // ---- Class-wide registry -------------------------------------------------------------

  // Creates the registry once; later calls do nothing.
  static void Init();
  // Closes every module in registry order, then releases them and the registry.
  // Does nothing when the registry does not exist.
  static void Close();
  // Every module reads and applies its settings file, in registry order.
  static void RestoreSettings();
  // Takes ownership of a newly created module and appends it to the registry.
  // Returns the module, or nullptr (the module is destroyed) when the registry has not
  // been created or `module` is null.
  static VModule* Register(std::unique_ptr<VModule> module);
  // Asks the modules in registry order, first with final = false, then with final = true.
  // The first module that answers wins: it is stored in `module` and its answer returned.
  // With no answer at all, returns std::nullopt and leaves `module` untouched.
  // `domain` and `localName` are address texts that a module may rewrite.
  static std::optional<VRouteResult> RouteAddress(std::string& domain, std::string& localName,
                                                  VModule*& module);
  // The registered modules in creation order (empty without a registry).
  static std::vector<VModule*> Modules();
  // The module registered under `name`, or nullptr.
  static VModule* Find(std::string_view name);

  // Modules whose settings appear on the "Access" page. A module adds itself when it
  // starts and removes itself when it closes; the registry only owns the list.
  static void AddAccessModule(VModule* module);
  static void RemoveAccessModule(VModule* module);
  static std::vector<VModule*> AccessModules();

  // ---- Instance ------------------------------------------------------------------------

  // `name` must be a text with static lifetime; it is not copied.
  explicit VModule(const char* name);
  virtual ~VModule();
  VModule(const VModule&) = delete;
  VModule& operator=(const VModule&) = delete;

  // The log source, settings file name and settings page name of the module.
  const char* name() const { return name_; }

  // Logs with the module name as source when `level` is at most the module's level.
  template <typename... Args>
  void log(int level, std::string_view format, const Args&... args) const {
    if (level <= logLevel_.load(std::memory_order_relaxed)) {
      LogLine(name_, nullptr, level, format, args...);
    }
  }

  // Stops listeners and threads. Subclasses do their own work, then call the base.
  virtual void close();

  // Routing hook: std::nullopt when the address is not this module's. With final = false
  // a module answers only for addresses it must own; with final = true it may take an
  // address as the last resort.
  virtual std::optional<VRouteResult> routeAddress(std::string& domain, std::string& localName,
                                                   bool final);

  // Hands over a batch of addresses of one queued message (the chain from `head` to
  // `tail`) that were routed to this module with the same host or queue name.
  virtual void enqueue(const std::shared_ptr<VMessage>& message, std::string_view host,
                       VAddress* head, VAddress* tail);

  // Whether mail handed to the module leaves this server (relaying); such mail is signed
  // when it is the server's own. The base delivers here.
  virtual bool relays() const { return false; }

  // The host queues tell the module that `host` is delayed until `untilTime` (GMT seconds).
  virtual void rememberDelay(std::uint32_t untilTime, std::string_view host);

  // A delivery module calls `visit` with its host queue while the queue exists, so the queue
  // pages can look into it; the base has none and does nothing.
  virtual void withHostsQueue(const std::function<void(VHostsQueue&)>& visit);

  // Fills the module's slot of the open sessions in `gauges` from its listeners, for the
  // metrics page; the base has no listener and leaves the gauges alone.
  virtual void countOpenSessions(VMetrics::Gauges& gauges);

  // Applies a settings dictionary; nullptr means "no settings file" (defaults).
  // Returns false when a value was rejected; values accepted before it stay applied.
  virtual bool setSettings(const VSettings* settings);

  // The running settings as a new dictionary, or std::nullopt when it cannot be composed.
  virtual std::optional<VSettings> getSettings() const;

  // Reads the module's settings file and applies it (see setSettings). A missing file
  // applies the defaults; an unreadable file is logged and nothing is applied.
  bool restoreSettings();

  // Writes the running settings back to the module's settings file, atomically.
  // Failures are logged; the old file then stays.
  VStatus updateSettings() const;

  // Path of the module's settings file.
  std::string settingsFilePath() const;

  // The settings key kept by the base class.
  static constexpr const char* keyLogLevel = "LogLevel";
  static constexpr VSettingRule ruleLogLevel =
      VSettingRule::Number(keyLogLevel, kLogCrashesOnly, kLogAllInfo);
  static constexpr VSettingRule settingRules[] = {ruleLogLevel};

  // The module's log level, 0 to 5; stored as "LogLevel" in its settings file.
  std::atomic<std::int32_t> logLevel_{5};

 private:
  const char* name_;  // not owned; a text with static lifetime
};
