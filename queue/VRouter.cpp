/*
 * Implements the process-wide router. It keeps the current rule list behind a shared pointer and
 * replaces it whole whenever a rules text is read without error. It routes an address by parsing
 * it repeatedly, rewriting it through the rules or the special destinations, and asking the
 * modules, until one accepts, an error occurs or the pass limit is reached. Readers copy the
 * pointer under the lock and then work without the lock. The settings hold only the log level and
 * are stored in their own file, apart from the rules text.
 */
#include "queue/VRouter.h"

#include <mutex>
#include <utility>

#include "core/VFiles.h"
#include "core/VModule.h"
#include "core/VServer.h"
#include "core/VUtilities_Text.h"

std::unique_ptr<VRouter> Router;

namespace {

constexpr char kRouterName[] = "Router";
constexpr char kRulesExtension[] = ".data";

// The special destinations in their canonical spelling, or nullptr.
const char* SpecialWord(std::string_view text) {
  if (EqualStringsNoCase(text, tBlackHole)) {
    return tBlackHole;
  }
  if (EqualStringsNoCase(text, tError)) {
    return tError;
  }
  return nullptr;
}

}  // namespace

// The list starts empty rather than null, so routing works before restoreSettings has read any
// rules.
VRouter::VRouter()
    : routerFileName_(JoinPath(SettingsDirectoryName, std::string(kRouterName) + kRulesExtension)),
      routerSettingsName_(SettingsFilePath(kRouterName)),
      rules_(std::make_shared<const VRouteRules>()) {}

VRouter::~VRouter() = default;

std::shared_ptr<const VRouteRules> VRouter::currentRules() const {
  // The lock covers only the pointer copy; the reference the caller keeps holds the list alive for
  // as long as it is used.
  std::lock_guard<VLock> guard(rulesLock_);
  return rules_;
}

std::size_t VRouter::ruleCount() const {
  return currentRules()->size();
}

bool VRouter::restoreSettings() {
  bool restored = true;
  if (FileExists(routerSettingsName_)) {
    VResult<VSettings> settings = LoadSettingsFile(routerSettingsName_);
    if (!settings.ok()) {
      // Only the log level lives there: the aliases must not be lost over it.
      log(kLogCrashesOnly, "failed to read the settings");
      restored = false;
    } else if (!setSettings(settings.value())) {
      log(kLogCrashesOnly, "failed to apply the settings");
      restored = false;
    }
  }
  // A settings failure does not stop the rules from loading. A missing rules file reads as empty
  // text, which is passed to ReadRules like any other text.
  if (std::optional<VRulesError> error = setRulesText(readRulesText())) {
    log(kLogCrashesOnly, "restoring failed: %s", error->text);
    restored = false;
  }
  return restored;
}

std::optional<VRulesError> VRouter::setRulesText(std::string_view text) {
  // The new list is filled completely before it is published, so a refused text leaves rules_
  // untouched and no reader ever sees a half-read list.
  auto rules = std::make_shared<VRouteRules>();
  if (std::optional<VRulesError> error = ReadRules(text, *rules)) {
    // ReadRules reports a byte offset, which is turned into a 1-based line number for the log.
    log(kLogFailures, "rules refused in line %d: %s", RulesLineNumber(text, error->position),
        error->text);
    return error;
  }
  std::shared_ptr<const VRouteRules> old;  // freed outside the lock, once no reader holds it
  {
    std::lock_guard<VLock> guard(rulesLock_);
    // std::exchange installs the new list and takes back the old one in one step under the lock.
    old = std::exchange(rules_, std::move(rules));
  }
  return std::nullopt;
}

std::string VRouter::readRulesText() const {
  return ReadWholeFile(routerFileName_).value_or(std::string());
}

bool VRouter::storeRulesText(std::string_view text) const {
  VStatus status = WriteFileAtomically(routerFileName_, text);
  if (!status.ok()) {
    log(kLogCrashesOnly, "failed to store the rules: %s", status.text());
    return false;
  }
  return true;
}

VSettings VRouter::getSettings() const {
  VSettings settings;
  settings.addInt(logLevel_.load(), keyRouterLogLevel);
  return settings;
}

bool VRouter::setSettings(const VSettings& settings) {
  std::int32_t level = logLevel_.load();
  // The lookup goes by routerSettingRules[0], the rule for keyRouterLogLevel. When it fails,
  // logLevel_ keeps its previous value.
  if (!settings.getInt(level, routerSettingRules[0])) {
    return false;
  }
  logLevel_.store(level);
  return true;
}

bool VRouter::updateSettings() const {
  // The write creates the file when it is missing and otherwise replaces it whole.
  if (!WriteSettingsFile(routerSettingsName_, getSettings()).ok()) {
    log(kLogCrashesOnly, "failed to update the settings file");
    return false;
  }
  return true;
}

bool VRouter::routeViaTable(const VRouteRules& rules, std::string& domain,
                            std::string& localName) const {
  // The first matching rule in list order wins. With an empty domain only alias rules are tried;
  // otherwise domain and address rules compete in list order.
  for (const routeRule& rule : rules) {
    if (domain.empty()) {
      if (rule.applyTo == VRuleKind::kAlias &&
          CheckWithWildCard(localName, rule.sample, rule.wildSample)) {
        StoreWithWildCard(localName, rule.route, rule.sample, rule.wildSample, rule.wildRoute);
        log(kLogLowLevel, "aliased to (%s)", localName);
        return true;
      }
      continue;
    }
    if (rule.applyTo == VRuleKind::kDomain &&
        CheckWithWildCard(domain, rule.sample, rule.wildSample)) {
      StoreWithWildCard(domain, rule.route, rule.sample, rule.wildSample, rule.wildRoute);
      log(kLogLowLevel, "redirected to (%s)", domain);
      return true;
    }
    if (rule.applyTo == VRuleKind::kAddress) {
      // The reader refuses a '*' after the '@', so the wildcard lies in the local part.
      const std::size_t at = rule.sample.find('@');
      // The sample is split at its '@'. The part before it is matched with the wildcard against
      // the local name, and the part after it is compared with the domain, without regard to case.
      const std::string_view localSample = std::string_view(rule.sample).substr(0, at);
      if (EqualStringsNoCase(domain, std::string_view(rule.sample).substr(at + 1)) &&
          CheckWithWildCard(localName, localSample, rule.wildSample)) {
        // The wildcard position is used unchanged with localSample, because a '*' before the '@'
        // has the same offset in both strings.
        StoreWithWildCard(localName, rule.route, localSample, rule.wildSample, rule.wildRoute);
        // The domain is cleared so that the caller recomposes the address from the rewritten local
        // name alone, which is then parsed again on the next pass.
        domain.clear();
        log(kLogLowLevel, "mapped to (%s)", localName);
        return true;
      }
    }
  }
  return false;
}

std::string VRouter::domainDestination(std::string_view domain) const {
  const std::shared_ptr<const VRouteRules> rules = currentRules();
  std::string current(domain);
  // With pass running from 1 to kMaxRoutingPasses - 1, at most 9 redirections apply; after that
  // the latest domain is returned, whereas routeAddress turns the limit into an error.
  for (int pass = 1; pass < kMaxRoutingPasses; ++pass) {
    // The main domain is checked before each redirection, so a redirection chain stops as soon as
    // it reaches the main domain.
    if (EqualStringsNoCase(current, ServerDomainName)) {
      break;  // the main domain is routed no further
    }
    bool applied = false;
    for (const routeRule& rule : *rules) {
      if (rule.applyTo == VRuleKind::kDomain &&
          CheckWithWildCard(current, rule.sample, rule.wildSample)) {
        StoreWithWildCard(current, rule.route, rule.sample, rule.wildSample, rule.wildRoute);
        applied = true;
        break;
      }
    }
    if (!applied) {
      break;
    }
  }
  return current;
}

VRouteResult VRouter::routeAddress(std::string_view address, std::string& domain,
                                   std::string& localName, VModule*& module) const {
  module = nullptr;
  // One list for the whole call: rules installed meanwhile apply to the next address.
  const std::shared_ptr<const VRouteRules> rules = currentRules();
  std::string work(address);
  log(kLogMajor, "Input: %s", work);
  bool ruleApplied = false;
  // Each pass parses work, changes the parts, and composes them back into work. The loop ends only
  // on acceptance, on a special local word, or on an error.
  for (int pass = 1;; ++pass) {
    if (!ParseEmailAddress(work, localName, domain, nullptr, nullptr, true).ok()) {
      return VRouteResult::Error(std::string(tIllegalEmailAddress));
    }
    log(kLogAllInfo, "Parser: %s -> %s(%s)", work, localName, domain);
    // Parsing comes first, so the tenth pass is still validated before the loop error. For
    // example, rules sending a.test to b.test and b.test back to a.test cycle until this check
    // returns tRouterCycleRef.
    if (pass == kMaxRoutingPasses) {
      log(kLogFailures, "Internal hop count too big: %s(%s)", localName, domain);
      module = nullptr;
      return VRouteResult::Error(tRouterCycleRef);
    }
    // Dropping the main domain leaves a bare local name for the next pass, where only alias rules
    // apply.
    if (!domain.empty() && EqualStringsNoCase(domain, ServerDomainName)) {
      domain.clear();
    } else if (routeViaTable(*rules, domain, localName)) {
      ruleApplied = true;
    } else if (const char* word = SpecialWord(domain)) {
      localName = word;
      domain.clear();
    } else if (const char* special = domain.empty() ? SpecialWord(localName) : nullptr) {
      domain = special;
      localName.clear();
      return VRouteResult::Accepted();
    } else {
      // The module either accepts, answers with an error, or rewrites domain and localName for
      // another pass; no answer means no module took the domain.
      std::optional<VRouteResult> answer = VModule::RouteAddress(domain, localName, module);
      if (!answer) {
        return VRouteResult::Error(tRouterNoModule);
      }
      if (answer->isAccepted()) {
        log(kLogMajor, "accepted with %s as <%s> at <%s>%s", module->name(), localName, domain,
            ruleApplied ? " (rerouted)" : "");
        // The result tells whether any rule rewrote the address during this call.
        return ruleApplied ? VRouteResult::AcceptedByRule() : VRouteResult::Accepted();
      }
      if (answer->isError()) {
        return *answer;
      }
      log(kLogLowLevel, "rerouted with %s to <%s> at <%s>", module->name(), localName, domain);
      // Resetting module keeps a later error or loop result from naming the module that only
      // rerouted.
      module = nullptr;
    }
    // Parts produced by a rule or a module may fail to compose, and that ends routing as an
    // illegal address.
    if (!ComposeParsedAddress(work, false, domain, localName).ok()) {
      return VRouteResult::Error(std::string(tIllegalEmailAddress));
    }
    log(kLogLowLevel, "Input: %s", work);
  }
}
