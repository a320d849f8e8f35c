#pragma once
// The server's main settings (Main.settings in the settings directory) and VGeneralSettings,
// which restores them at start-up. The values live in process-wide variables of their owners
// (theServerLogLevel, ServerDomainName, MailHostName (core/VMailHostName.h), the delay of
// refused logins (VLoginFailure), and the log levels and delays of the queue layers).
// Restored on the main thread during start-up; written later by the settings pages.

#include <optional>
#include <string>
#include <string_view>

#include "core/VLog.h"
#include "core/VLoginFailure.h"
#include "core/VSettingRule.h"
#include "core/VSettings.h"
#include "core/VStatus.h"
#include "core/VText.h"

// The running main settings as a new dictionary, or none when it cannot be composed.
std::optional<VSettings> GetServerSettings();

// Writes Main.settings atomically (the file is replaced whole, never left empty or half
// written). Failures are logged at level 0 and returned.
VStatus UpdateServerSettings();

// A layer outside core that keeps keys in the main settings (the queue files, the resolver,
// the dequeuer) registers how to add and read them when it starts, since core cannot call
// those layers itself. GetServerSettings adds their keys after its own and applySettings
// applies them first, in the order of registration; registering a name again replaces its
// entry. Any thread.
struct VMainSettingsKeeper {
  const char* name;                       // constant text
  void (*getSettings)(VSettings&);        // adds the layer's keys
  bool (*setSettings)(const VSettings&);  // false when a value was not acceptable
};
void RegisterMainSettingsKeeper(const VMainSettingsKeeper& keeper);

class VGeneralSettings {
 public:
  // Keys of the main settings kept here; the layers with their own keys in the file (queue
  // files, resolver, dequeuer, enqueuer) keep theirs.
  static constexpr const char* keyLogLevel = "LogLevel";
  static constexpr const char* keyDomainName = "DomainName";
  // The name mail programs and servers connect to (MailHostName()); empty: DomainName.
  static constexpr const char* keyMailHostName = "MailHostName";
  // The server's public IPv4 address as the Internet sees it (behind a NAT it is not one of
  // the machine's own): the address its PTR record and the SPF record name. Empty: unknown.
  static constexpr const char* keyPublicAddress = "PublicAddress";
  static constexpr std::size_t kPublicAddressMax = 45;  // INET6_ADDRSTRLEN without the NUL
  // The max_age of the domains' MTA-STS policies (accounts/VMTASTSPolicy): how long senders
  // may keep a policy they fetched. RFC 8461 allows at most a year.
  static constexpr const char* keyMTASTSMaxAge = "MTASTSMaxAge";
  static constexpr std::int32_t kMTASTSMaxAgeDefault = 604800;
  // What they accept; the readers take their ranges from here.
  static constexpr VSettingRule ruleLogLevel =
      VSettingRule::Number(keyLogLevel, kLogCrashesOnly, kLogAllInfo);
  static constexpr VSettingRule ruleLoginFailureDelay = VSettingRule::Seconds(
      VLoginFailure::keyLoginFailureDelay, 0, VLoginFailure::kDelayMaxSeconds);
  // A host name; one that is not is refused whole, never cut.
  static constexpr VSettingRule ruleDomainName =
      VSettingRule::Text(keyDomainName, kAddressStringMax);
  // A host name or nothing; one that is not is refused whole, never cut.
  static constexpr VSettingRule ruleMailHostName =
      VSettingRule::Text(keyMailHostName, kAddressStringMax);
  // A dotted IPv4 address or nothing; anything else is refused and the old value kept.
  static constexpr VSettingRule rulePublicAddress =
      VSettingRule::Text(keyPublicAddress, kPublicAddressMax);
  static constexpr VSettingRule ruleMTASTSMaxAge =
      VSettingRule::Seconds(keyMTASTSMaxAge, 86400, 31557600);
  static constexpr VSettingRule settingRules[] = {ruleLogLevel,      ruleDomainName,
                                                  ruleMailHostName,  ruleLoginFailureDelay,
                                                  rulePublicAddress, ruleMTASTSMaxAge};
  // The settings file name, without its extension.
  static constexpr const char* tMainSettingsName = "Main";

  // Reads Main.settings and applies it. A missing file keeps every default; an unreadable
  // one is logged ("failed to read the main settings") and changes nothing; an out-of-range
  // value keeps that variable's previous value. A "DomainName" that is not a host name
  // (IsValidHostName) is logged and keeps the previous name; a trailing dot is dropped.
  static void restoreSettings();

  // Applies a main settings dictionary (the part of restoreSettings after reading). False
  // when some value was not acceptable (that value keeps its previous setting). A
  // "MailHostName" that is not a host name is logged and keeps the previous name.
  static bool applySettings(const VSettings& settings);

  // Reads "MailHostName" alone from Main.settings again (SIGHUP): an absent key is the
  // default, a bad one is logged and keeps the name in force. False when it was not applied.
  static bool reloadMailHostName();

  // "PublicAddress": a dotted IPv4 address ("192.0.2.4") or an IPv6 address in its RFC 5952
  // form ("2001:db8::4"), or empty when not set. Any thread.
  static std::string publicAddress();
  // Sets it; false, with the old value kept, unless `address` is empty or a dotted IPv4
  // address (four numbers 0 to 255, nothing else).
  static bool setPublicAddress(std::string_view address);
  // Whether `address` may stand as "PublicAddress" (see setPublicAddress).
  static bool IsPublicAddressText(std::string_view address);

  // "MTASTSMaxAge" in seconds. Any thread.
  static std::int32_t mtaSTSMaxAge();

  // Reserves the main domain name's buffer for the longest name, once at start-up on the
  // main thread, so a later rename never moves it while other threads read it.
  static void init();
};
