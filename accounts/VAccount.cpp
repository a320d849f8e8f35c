/*
 * Builds accounts from their settings and info files and publishes settings changes. Open
 * constructs the object and reads the settings, then the info; if either read fails, it returns an
 * error and the object is discarded. Readers take the options_ snapshot without a lock.
 * updateOptions and modifyOptions run under optionsLock_ and both end in publishOptionsLocked,
 * which hashes the password, writes the file and then swaps the snapshot. The destructor writes
 * pending info changes.
 */
#include "accounts/VAccount.h"

#include <mutex>

#include "accounts/VDomain.h"
#include "core/VServer.h"
#include "core/VUtilities_Text.h"

namespace {

// Log line names are cut as the 50-byte name buffers cut them.
constexpr std::size_t kLogNameMax = 49;

std::string AccountLogName(std::string_view name, const VDomain& domain) {
  std::string text(name);
  if (!domain.isMain()) {
    text += "@";
    text += domain.name();
  }
  text.resize(std::min(text.size(), kLogNameMax));
  return text;
}

}  // namespace

VAccount::VAccount(std::string_view name, std::string_view type, VDomain& domain)
    : accountFileOrFolderName_(domain.accountFileName(name) + "." + std::string(type)),
      accountType_(type),
      inDomain_(&domain),
      name_(name),
      logName_(AccountLogName(name, domain)) {
  // An empty snapshot from the start keeps options() non-null even before Open reads the file.
  options_.store(std::make_shared<const VSettings>());
}

VResult<std::unique_ptr<VAccount>> VAccount::Open(std::string_view name, std::string_view type,
                                                  VDomain& domain) {
  std::unique_ptr<VAccount> account(new VAccount(name, type, domain));
  std::optional<VSettings> settings = account->readServiceFile(settingsExtension);
  if (!settings) {
    account->log(kLogFailures, "failed to read the settings");
    return VStatus::Error("failed to read the account settings");
  }
  account->options_.store(std::make_shared<const VSettings>(std::move(*settings)));
  std::optional<VSettings> info = account->readServiceFile("info");
  if (!info) {
    account->log(kLogFailures, "failed to read the account info");
    return VStatus::Error("failed to read the account info");
  }
  account->info_ = std::move(*info);  // no other thread knows the account yet
  account->log(kLogLowLevel, "opened");
  return account;
}

VAccount::~VAccount() {
  // Exclusive, since writeInfoLocked requires infoLock_ held that way.
  VExclusiveGuard guard(infoLock_);
  if (infoHasBeenUpdated_) {
    (void)writeInfoLocked(true);  // a failure is logged; the changes are then lost
  }
  log(kLogLowLevel, "closed");
}

std::int32_t VAccount::accountsLogLevel() const {
  return inDomain_->options()->accountsLogLevel;
}

std::int32_t VAccount::mailboxesLogLevel() const {
  return inDomain_->options()->mailboxesLogLevel;
}

std::string VAccount::mailboxLogName(std::string_view mailbox) const {
  // For example, "bob" and "INBOX" give "bob/INBOX", cut to 49 bytes like the account's log name.
  std::string text = logName_ + "/" + std::string(mailbox);
  text.resize(std::min(text.size(), kLogNameMax));
  return text;
}

bool VAccount::publishOptionsLocked(const VSettings& given) {
  VSettings settings = given;
  // Only the copy is hashed, so `given` keeps the form the writer used for the comparison below.
  const VStatus hashed = HashClearPassword(settings);
  if (!hashed.ok()) {
    log(kLogFailures, "settings not written: %s", hashed.text());
    return false;
  }
  const std::shared_ptr<const VSettings> before = options_.load();
  // Changed as the writer gave it: a clear password hashed again is not a new password.
  const auto stored = [](const VSettings& options, const char* key) {
    const VSettingsValue* value = options.find(key);
    return value != nullptr ? std::optional<VSettingsValue>(*value) : std::nullopt;
  };
  // A key present on one side and absent on the other counts as a change.
  const bool changed = stored(given, keyPassword) != stored(*before, keyPassword) ||
                       stored(given, keyPasswordHash) != stored(*before, keyPasswordHash);
  // The file is written first; if that fails, the snapshot is not swapped and readers keep the old
  // settings.
  if (!updateServiceFile(settingsExtension, settings)) {
    return false;
  }
  options_.store(std::make_shared<const VSettings>(settings));
  if (changed) {
    // Runs only once the new settings are both written and published.
    passwordChanged();
  }
  return true;
}

bool VAccount::updateOptions(const VSettings& settings) {
  std::lock_guard<VLock> guard(optionsLock_);
  return publishOptionsLocked(settings);
}

bool VAccount::modifyOptions(const std::function<void(VSettings&)>& change) {
  std::lock_guard<VLock> guard(optionsLock_);
  // The copy is taken under the lock, so two concurrent modifications run one after the other and
  // each sees the other's result.
  VSettings settings = *options_.load();
  change(settings);
  return publishOptionsLocked(settings);
}
