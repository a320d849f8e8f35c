// The ACME keys of the main settings.

#include "acme/VACMERenewal.h"

#include <mutex>

#include "core/VGeneralSettings.h"
#include "core/VLog.h"
#include "net/VHTTPResponse.h"

namespace {

// Every reader copies `settings` while holding this lock and ApplySettings replaces it whole, so
// no one sees half of a change.
std::mutex settingsLock;          // a leaf: guards the one below
// Starts as a default Settings: an empty directoryURL and no other key that GetSettings would
// write.
VACMERenewal::Settings settings;  // guarded by settingsLock

// Returns the index of the entry of `names` equal to `text`, ignoring ASCII case ("TLS-ALPN-01"
// gives 1), or nullopt when none matches. ParseSettings casts that index to the enum and
// GetSettings indexes the table with the enum, so the table's order must follow the enum's values.
std::optional<std::size_t> ChoiceIndex(std::string_view text, std::span<const char* const> names) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    // The length check comes first, so std::equal, which walks `text`, never reads past the end of
    // names[i].
    if (text.size() == std::string_view(names[i]).size() &&
        std::equal(text.begin(), text.end(), names[i], [](char a, char b) {
          // std::tolower on a negative char is undefined, hence the cast to unsigned char.
          return std::tolower(static_cast<unsigned char>(a)) ==
                 std::tolower(static_cast<unsigned char>(b));
        }))
      return i;
  }
  return std::nullopt;
}

}  // namespace

void VACMERenewal::Init() {
  RegisterMainSettingsKeeper({"ACME", &VACMERenewal::GetSettings, &VACMERenewal::SetSettings});
}

// Returns a copy made under the lock, so the caller can use it after the lock is released.
VACMERenewal::Settings VACMERenewal::CurrentSettings() {
  std::lock_guard<std::mutex> guard(settingsLock);
  return settings;
}

void VACMERenewal::GetSettings(VSettings& out) {
  const Settings current = CurrentSettings();
  const Settings defaults;
  // Only what differs from the defaults: a server without ACME keeps its file as it was.
  if (!current.directoryURL.empty())
    out.addString(current.directoryURL, keyACMEDirectoryURL);
  if (!current.contact.empty())
    out.addString(current.contact, keyACMEContact);
  // The challenge and key type are written as their table names, which ParseSettings matches when
  // it reads them back.
  if (current.challenge != defaults.challenge)
    out.addString(tACMEChallenges[static_cast<std::size_t>(current.challenge)], keyACMEChallenge);
  if (!current.trustFile.empty())
    out.addString(current.trustFile, keyACMETrustFile);
  if (current.keyType != defaults.keyType)
    out.addString(tACMEKeyTypes[static_cast<std::size_t>(current.keyType)], keyACMEKeyType);
  if (current.reuseKey)
    out.addBoolean(true, keyACMEReuseKey);
  if (current.checkInterval != kDefaultCheckInterval)
    out.addTimeDelta(current.checkInterval, keyACMECheckInterval);
  if (current.retryDelay != kDefaultRetryDelay)
    out.addTimeDelta(current.retryDelay, keyACMERetryDelay);
  if (current.renewBefore != 0)
    out.addTimeDelta(current.renewBefore, keyACMERenewBefore);
}

// Every field starts at its default, so an absent key keeps it. The challenge and key type are
// first read as text of at most 20 characters, defaulting to the first table entry, and are
// matched only afterwards.
std::optional<VACMERenewal::Settings> VACMERenewal::ParseSettings(const VSettings& in) {
  Settings next;
  std::string challenge = tACMEChallenges[0];
  std::string keyType = tACMEKeyTypes[0];
  // The && chain stops at the first getter that fails; a failure anywhere makes the whole result
  // nullopt.
  const bool read = in.getString(next.directoryURL, ruleACMEDirectoryURL) &&
                    in.getString(next.contact, ruleACMEContact) &&
                    in.getString(challenge, 20, keyACMEChallenge) &&
                    in.getString(next.trustFile, ruleACMETrustFile) &&
                    in.getString(keyType, 20, keyACMEKeyType) &&
                    in.getBoolean(next.reuseKey, ruleACMEReuseKey) &&
                    in.getTimeDelta(next.checkInterval, ruleACMECheckInterval) &&
                    in.getTimeDelta(next.retryDelay, ruleACMERetryDelay) &&
                    in.getTimeDelta(next.renewBefore, ruleACMERenewBefore);
  const std::optional<std::size_t> challengeIndex = ChoiceIndex(challenge, tACMEChallenges);
  const std::optional<std::size_t> keyIndex = ChoiceIndex(keyType, tACMEKeyTypes);
  if (!read || !challengeIndex || !keyIndex ||
      (!next.directoryURL.empty() && !ParseHTTPSURL(next.directoryURL)))
    return std::nullopt;
  next.challenge = static_cast<VACMEChallengeType>(*challengeIndex);
  next.keyType = static_cast<VKeyType>(*keyIndex);
  return next;
}

void VACMERenewal::ApplySettings(Settings next) {
  {
    std::lock_guard<std::mutex> guard(settingsLock);
    settings = std::move(next);
  }
  // WakeUp is called after the block has released the leaf lock, so no other work runs while it is
  // held.
  WakeUp();
}

// All or nothing: on a bad value the current settings stay exactly as they were, and false is
// returned.
bool VACMERenewal::SetSettings(const VSettings& in) {
  std::optional<Settings> next = ParseSettings(in);
  if (!next) {
    ServerLog(kLogCrashesOnly, "the ACME settings are not valid; the previous ones are kept");
    return false;
  }
  ApplySettings(std::move(*next));
  return true;
}
