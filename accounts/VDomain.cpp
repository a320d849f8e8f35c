#include "accounts/VDomain.h"

#include <algorithm>
#include <cstdio>
#include <mutex>

#include "accounts/VAccount.h"
#include "accounts/VDomain_private.h"
#include "core/VFiles.h"
#include "core/VPropertyList.h"
#include "core/VServer.h"
#include "core/VText.h"
#include "core/VUtilities_Text.h"

namespace {

// Settings texts of an action are read into a 40-byte buffer.
constexpr std::size_t kActionTextMax = 39;

// The index of `text` among the names of a choice (any case); an empty text is the first.
std::optional<std::size_t> FindAction(const VSettingRule& rule, std::string_view text) {
  if (text.empty()) {
    return 0;
  }
  for (std::size_t i = 0; i < rule.names.size(); ++i) {
    if (EqualStringsNoCase(text, rule.names[i])) {
      return i;
    }
  }
  return std::nullopt;
}

// Reads one of a choice setting's values: its index in the rule's choices; none when the
// text is not one of them.
std::optional<std::size_t> ReadChoice(const VSettings& settings, const VSettingRule& rule) {
  std::string text;
  if (!settings.getString(text, kActionTextMax, rule.key)) {
    return std::nullopt;
  }
  return FindAction(rule, text);
}

// Reads a log level with its rule's range; the default when absent.
bool ReadLogLevel(const VSettings& settings, const VSettingRule& rule, std::int32_t& level) {
  level = 3;
  return settings.getInt(level, rule.min, rule.max, rule.key);
}

// Reads an address setting of the reports the domain receives ("TLSReportAddress",
// "DMARCReportAddress"), in lower case; empty when absent. False for a text that is no
// address: it goes into DNS records as it stands.
bool ReadReportAddress(const VSettings& settings, const VSettingRule& rule, std::string& out) {
  std::string address;
  if (!settings.getString(address, rule)) {
    return false;
  }
  const std::size_t at = address.find('@');
  if (!address.empty() && (at == 0 || at == std::string::npos || at + 1 == address.size() ||
                           address.find_first_of(" \t\r\n<>,;\"") != std::string::npos)) {
    return false;
  }
  out = LowerCased(address);
  return true;
}

}  // namespace

std::string DomainSettingsPath(const std::string& directory) {
  return JoinPath(directory,
                  std::string(VDomain::DomainSettingsFileName) + "." + settingsExtension);
}

VDomain::VDomain(std::string name, std::string directoryName)
    : name_(std::move(name)), directoryName_(std::move(directoryName)) {
  auto defaults = std::make_shared<Options>();
  defaults->settings = std::make_shared<const VSettings>();
  options_.store(std::move(defaults));
}

VDomain::~VDomain() = default;

bool VDomain::readOptions(const VSettings& settings, Options& options) {
  if (!ReadLogLevel(settings, ruleAccountsLogLevel, options.accountsLogLevel) ||
      !ReadLogLevel(settings, ruleMailboxesLogLevel, options.mailboxesLogLevel)) {
    return false;
  }
  if (!settings.getString(options.routeForUnknown, ruleMailRerouteAddress.maxLength,
                          keyMailRerouteAddress)) {
    return false;
  }
  const std::optional<std::size_t> unknown = ReadChoice(settings, ruleMailToUnknown);
  const std::optional<std::size_t> all = ReadChoice(settings, ruleMailToAll);
  if (!unknown || !all) {
    return false;
  }
  options.actionForUnknown = static_cast<UnknownAction>(*unknown);
  options.actionForAll = static_cast<AllAction>(*all);
  std::string text;
  if (!settings.getString(text, kDKIMSelectorsMax, keyDKIMSelectors)) {
    return false;
  }
  options.dkimSelectors.clear();
  for (std::string_view rest = text; !rest.empty();) {
    const std::size_t end = std::min(rest.find_first_of(", \t"), rest.size());
    const std::string_view selector = rest.substr(0, end);
    rest.remove_prefix(std::min(end + 1, rest.size()));
    if (selector.empty()) {
      continue;
    }
    if (!CheckDKIMSelector(selector)) {
      return false;
    }
    options.dkimSelectors.push_back(LowerCased(selector));
  }
  // Strict, as the other choices: a switch of "maybe" is refused, not read as NO.
  text.clear();
  if (!settings.getString(text, kActionTextMax, keyDKIMSign) ||
      (!text.empty() && !CheckSettingValue(ruleDKIMSign, text).ok())) {
    return false;
  }
  options.dkimSign = text.empty() || EqualStringsNoCase(text, "YES");
  text.clear();
  if (!settings.getString(text, kActionTextMax, keyCertificateNames) ||
      (!text.empty() && !CheckSettingValue(ruleCertificateNames, text).ok())) {
    return false;
  }
  options.certificateNames = EqualStringsNoCase(text, "YES");
  const std::optional<std::size_t> mode = ReadChoice(settings, ruleMTASTSMode);
  if (!mode) {
    return false;
  }
  options.mtaSTSMode = static_cast<VMTASTSMode>(*mode);
  if (!ReadReportAddress(settings, ruleTLSReportAddress, options.tlsReportAddress) ||
      !ReadReportAddress(settings, ruleDMARCReportAddress, options.dmarcReportAddress)) {
    return false;
  }
  if (!VDNSUpdate::ReadSettings(settings, options.dnsUpdate)) {
    return false;
  }
  text.clear();
  if (!settings.getString(text, kActionTextMax, keyDNSUpdateRecords) ||
      (!text.empty() && !CheckSettingValue(ruleDNSUpdateRecords, text).ok())) {
    return false;
  }
  options.dnsUpdateRecords = EqualStringsNoCase(text, "YES");
  options.dkimRotationMonths = 0;
  return settings.getInt(options.dkimRotationMonths, ruleDKIMRotation.min, ruleDKIMRotation.max,
                         keyDKIMRotation);
}

namespace {
std::mutex theObserverMutex;               // a leaf
std::function<void()> theOptionsObserver;  // guarded by theObserverMutex
}  // namespace

void VDomain::SetOptionsObserver(std::function<void()> observer) {
  std::lock_guard<std::mutex> guard(theObserverMutex);
  theOptionsObserver = std::move(observer);
}

void VDomain::loadOptions() {
  const std::string path = DomainSettingsPath(directoryName_);
  VSettings settings;
  if (!FileExists(path)) {
    const VStatus written = WriteSettingsFile(path, settings);
    if (!written.ok()) {
      log(kLogCrashesOnly, "Failed to create the settings: %s", written.text());
    }
  } else if (std::optional<std::string> text = ReadWholeFile(path); !text) {
    // Unreadable now is not damaged: keep the file, run on the defaults.
    log(kLogCrashesOnly, "Failed to read the settings");
  } else {
    VResult<VSettingsValue> parsed = ParsePropertyList(*text);
    if (parsed.ok() && parsed.value().isDictionary()) {
      settings = *parsed.value().asDictionary();
    } else {
      // Never write defaults over a damaged file: keep it aside for the administrator.
      const std::string aside = path + ".bad";
      const bool moved = std::rename(path.c_str(), aside.c_str()) == 0;
      log(kLogCrashesOnly, "Failed to read the settings; %s", moved ? "moved aside" : "kept");
    }
  }
  auto options = std::make_shared<Options>();
  if (!readOptions(settings, *options)) {
    log(kLogCrashesOnly, "Failed to parse the settings");
  }
  options->settings = std::make_shared<const VSettings>(std::move(settings));
  options_.store(std::move(options));
}

VStatus VDomain::updateOptions(const VSettings& settings) {
  auto options = std::make_shared<Options>();
  if (!readOptions(settings, *options)) {
    return VStatus::Error("invalid domain settings");
  }
  // Reports are read at delivery to an account of the domain: an address elsewhere would
  // publish a destination nothing here reads.
  const std::string_view ownName =
      isMain() ? std::string_view(registry().serverDomainName) : std::string_view(name_);
  for (const auto& [reports, key] :
       {std::pair{&options->tlsReportAddress, keyTLSReportAddress},
        std::pair{&options->dmarcReportAddress, keyDMARCReportAddress}}) {
    if (!reports->empty() &&
        !EqualStringsNoCase(reports->substr(reports->find('@') + 1), ownName)) {
      return VStatus::Error(std::string(key) + " must be an address of the domain");
    }
  }
  {
    // Writers are serialized so that the file and the published options stay the same.
    std::lock_guard<VLock> heavy(registry().heavy);
    const VStatus written = WriteSettingsFile(DomainSettingsPath(directoryName_), settings);
    if (!written.ok()) {
      log(kLogCrashesOnly, "Failed to write the settings: %s", written.text());
      return VStatus::Error("failed to write the domain settings");
    }
    options->settings = std::make_shared<const VSettings>(settings);
    options_.store(std::move(options));
  }
  std::function<void()> observer;
  {
    std::lock_guard<std::mutex> guard(theObserverMutex);
    observer = theOptionsObserver;
  }
  if (observer) {
    observer();
  }
  return VStatus::OK();
}
