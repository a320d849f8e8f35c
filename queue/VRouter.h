#pragma once
// VRouter: turns an address text into (module, host, local name). The administrator's rules
// (aliases of local names, redirections of whole domains, mappings of complete addresses, one
// '*' wildcard each) are applied first, then the special destinations "null" (discard),
// "ERROR" (refuse) and the main domain (local), then the delivery modules are asked.
//
// One object exists, the process-wide `Router`, created at start-up after the queue files
// and before the modules. Routing runs on the enqueuer thread and on SMTP session threads at
// the same time while the web page may install new rules: the rule list is immutable and
// replaced as a whole behind `rulesLock_`, and every routing call works on its own reference
// to the list it started with, so no list is freed under a reader.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/VLock.h"
#include "core/VLog.h"
#include "core/VRouteResult.h"
#include "core/VSettingRule.h"
#include "core/VSettings.h"
#include "core/VStatus.h"
#include "queue/VRFC822.h"

class VModule;

inline constexpr std::string_view tIllegalEmailAddress = tIncorrectEmailAddress;
inline constexpr char tRouterCycleRef[] = "internal loop in the Router";
inline constexpr char tRouterNoModule[] = "failed to route the address";
inline constexpr char keyRouterLogLevel[] = "LogLevel";
inline constexpr VSettingRule routerSettingRules[] = {
    VSettingRule::Number(keyRouterLogLevel, kLogCrashesOnly, kLogAllInfo)};
// Routing passes before an address still not accepted counts as a loop (9 rewrites).
inline constexpr int kMaxRoutingPasses = 10;

// What a rule's sample is compared with.
enum class VRuleKind : std::uint8_t {
  kDomain = 0,   // bare name: redirects a whole domain
  kAlias = 1,    // <name>: an address without domain (after the main domain is removed)
  kAddress = 2,  // <local@domain>: one complete address
};

struct routeRule {
  VRuleKind applyTo = VRuleKind::kDomain;
  int wildSample = -1;  // position of '*' in the sample, or -1
  int wildRoute = -1;   // position of '*' in the route, or -1
  std::string sample;
  std::string route;
};
using VRouteRules = std::vector<routeRule>;

// Where a rules text was refused: a text for people and the byte offset of the fault.
struct VRulesError {
  std::string text;
  std::size_t position = 0;
};

// The pure parts of rule handling (VRouter_Rules.cpp).

// Reads a whole rules text; the rules in text order, or the first error found.
std::optional<VRulesError> ReadRules(std::string_view text, VRouteRules& rules);
// Whether `text` matches `sample` (letters without case); `wild` is the '*' position or -1.
bool CheckWithWildCard(std::string_view text, std::string_view sample, int wild);
// Rewrites `text` (already matched by `sample`) by `route`.
void StoreWithWildCard(std::string& text, std::string_view route, std::string_view sample,
                       int wildSample, int wildRoute);
// The 1-based line of `text` that holds byte `position`.
int RulesLineNumber(std::string_view text, std::size_t position);
// `text` with "*ERROR*" inserted at `position` (unchanged when it lies beyond the text).
std::string MarkRulesError(std::string_view text, std::size_t position);

class VRouter {
 public:
  // Builds the two file names from the settings directory.
  VRouter();
  ~VRouter();
  VRouter(const VRouter&) = delete;
  VRouter& operator=(const VRouter&) = delete;

  // Start-up: reads "Router.settings" (an unreadable file is logged and skipped) and the
  // rules text. False, with a level-0 line, when either failed; the router still routes.
  bool restoreSettings();

  // Routes `address`. On acceptance `module` is the module (nullptr for the special
  // destinations, whose domain is "null" or "ERROR" and local name empty) and `domain` and
  // `localName` are the module's host and local name. An error result carries the text to
  // put into replies and reports; the out values are then undefined.
  VRouteResult routeAddress(std::string_view address, std::string& domain, std::string& localName,
                            VModule*& module) const;
  static bool isRouterError(const VRouteResult& result) { return result.isError(); }
  // The domain that mail for `domain` ends at after the redirections of whole domains (the
  // rules without '@'), or `domain` itself when none applies; at most kMaxRoutingPasses.
  std::string domainDestination(std::string_view domain) const;
  // Applies the first matching rule of `rules` to the parts; whether one applied.
  bool routeViaTable(const VRouteRules& rules, std::string& domain, std::string& localName) const;

  // Installs a new rules text. On an error the old rules stay, the error is logged with its
  // line number and returned.
  std::optional<VRulesError> setRulesText(std::string_view text);
  // The stored rules text; empty when the file is missing or unreadable.
  std::string readRulesText() const;
  // Replaces the stored rules text atomically.
  bool storeRulesText(std::string_view text) const;
  std::size_t ruleCount() const;

  VSettings getSettings() const;
  bool setSettings(const VSettings& settings);
  bool updateSettings() const;

  // The routing page's address test: type 0 parses, type 1 routes (VRouter_Check.cpp).
  std::string testAddress(std::string_view address, int type) const;
  // The routing page's form: installs and stores `rulesText`. "Updated", or the error text
  // with `shownText` holding the submitted text marked at the fault.
  std::string applyRulesForm(std::string_view rulesText, std::string& shownText);

  const std::string& routerFileName() const { return routerFileName_; }
  const std::string& routerSettingsName() const { return routerSettingsName_; }

  template <typename... Args>
  void log(int level, std::string_view format, const Args&... args) const {
    if (level <= logLevel_.load(std::memory_order_relaxed)) {
      LogLine("ROUTER", nullptr, level, format, args...);
    }
  }

  std::atomic<int> logLevel_{5};

 private:
  std::shared_ptr<const VRouteRules> currentRules() const;

  std::string routerFileName_;
  std::string routerSettingsName_;
  mutable VLock rulesLock_{"router rules"};   // a leaf; held only to copy or swap rules_
  std::shared_ptr<const VRouteRules> rules_;  // guarded by rulesLock_; never null
};

// The process-wide router; null outside the server's lifetime.
extern std::unique_ptr<VRouter> Router;
