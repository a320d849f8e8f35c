// Password checks, password changes, APOP, and the postmaster's first password.
// The stored password is a crypt(3) hash ("PasswordHash", VPasswordHash); only an account
// that requires or allows APOP keeps it in the clear ("Password"), since APOP needs the
// clear text. A clear password of any other account is hashed at its next successful login
// or settings change. Neither form reaches a log line, and the settings file is owner-only.

#include "accounts/VAccount.h"

#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <mutex>

#include "accounts/VDomain.h"
#include "accounts/VMD5.h"
#include "accounts/VPasswordCache.h"
#include "accounts/VPasswordHash.h"
#include "core/VFiles.h"
#include "core/VServer.h"
#include "core/VUtilities_Address.h"
#include "core/VUtilities_Time.h"

namespace {

constexpr std::size_t kInitialPasswordLength = 20;
constexpr std::string_view kPasswordAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// Compares in time that depends on the lengths only, not on where the texts differ.
bool SecretsEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  unsigned char difference = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    difference = static_cast<unsigned char>(difference | (a[i] ^ b[i]));
  }
  return difference == 0;
}

// A stored text, whole (a longer text must not match by a prefix); empty when missing.
std::string StoredText(const VSettings& options, const char* key) {
  const VSettingsValue* value = options.find(key);
  const std::string* text = value != nullptr ? value->asString() : nullptr;
  return text != nullptr ? *text : std::string();
}

std::string StoredPassword(const VSettings& options) {
  return StoredText(options, VAccount::keyPassword);
}

bool Switch(const VSettings& options, const char* key, bool fallback) {
  bool value = fallback;
  (void)options.getBoolean(value, key);
  return value;
}

bool FillRandom(unsigned char* bytes, std::size_t size) {
  while (size > 0) {
    const ssize_t got = ::getrandom(bytes, size, 0);
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    bytes += got;
    size -= static_cast<std::size_t>(got);
  }
  return true;
}

// A random password from the alphabet; rejection sampling keeps every letter equally likely.
std::optional<std::string> RandomPassword(std::size_t length) {
  constexpr unsigned kUsable = 256 - 256 % kPasswordAlphabet.size();
  std::string password;
  unsigned char bytes[64];
  for (int round = 0; round < 16 && password.size() < length; ++round) {
    if (!FillRandom(bytes, sizeof bytes)) {
      return std::nullopt;
    }
    for (unsigned char byte : bytes) {
      if (byte < kUsable && password.size() < length) {
        password.push_back(kPasswordAlphabet[byte % kPasswordAlphabet.size()]);
      }
    }
  }
  if (password.size() < length) {
    return std::nullopt;
  }
  return password;
}

}  // namespace

bool VAccount::CheckSystemPassword(std::string_view, std::string_view) {
  return false;
}

bool VAccount::ChangeSystemPassword(std::string_view, std::string_view, std::string_view) {
  return false;
}

std::string VAccount::FormatLoginTime(std::uint32_t gmtSeconds) {
  dateTimeRecord record;
  DateToRec(gmtSeconds, record);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", record.year, record.month + 1,
                record.day + 1, record.hour, record.minute, record.second);
  return text;
}

std::optional<std::uint32_t> VAccount::ParseLoginTime(std::string_view text) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  char end = 0;
  const std::string copy(text);
  if (std::sscanf(copy.c_str(), "%4d-%2d-%2d %2d:%2d:%2d%c", &year, &month, &day, &hour, &minute,
                  &second, &end) != 6) {
    return std::nullopt;
  }
  dateTimeRecord record;
  record.year = static_cast<std::int16_t>(year);
  record.month = static_cast<std::int16_t>(month - 1);
  record.day = static_cast<std::int16_t>(day - 1);
  record.hour = static_cast<std::int16_t>(hour);
  record.minute = static_cast<std::int16_t>(minute);
  record.second = static_cast<std::int16_t>(second);
  std::uint32_t seconds = 0;
  if (!RecToDate(record, seconds)) {
    return std::nullopt;
  }
  return seconds;
}

bool VAccount::verifyHash(std::string_view password, const std::string& hash) const {
  if (VPasswordCache::Contains(accountFileOrFolderName_, hash, password)) {
    return true;
  }
  if (!VPasswordHash::Verify(password, hash)) {
    return false;
  }
  VPasswordCache::Add(accountFileOrFolderName_, hash, password);
  return true;
}

bool VAccount::checkPassword(std::string_view password, const std::optional<VIPAddress>& loginFrom,
                             std::optional<std::string_view> digestKey, LoginSwitches switches,
                             std::string_view protocol) {
  const std::shared_ptr<const VSettings> options = this->options();
  // Only an explicit "not a login" skips the switches: a login from an address that reads as
  // unspecified (a PROXY header's, a failed conversion's) is a login all the same.
  if (loginFrom || switches == LoginSwitches::kAlways) {
    if (!Switch(*options, keyLoginEnabled, true)) {
      log(kLogFailures, "login disabled");
      recordLogin(false, loginFrom, protocol);
      return false;
    }
    if (!digestKey && Switch(*options, keyRequireAPOP, false)) {
      log(kLogFailures, "non-APOP login prohibited");
      recordLogin(false, loginFrom, protocol);
      return false;
    }
  }
  bool accepted = false;
  bool clearLegacy = false;
  if (Switch(*options, keyUseAppPassword, false)) {
    const std::string stored = StoredPassword(*options);
    const std::string hash = StoredText(*options, keyPasswordHash);
    if (digestKey) {
      // Only an account that keeps its password for APOP answers a digest; for any other the
      // digest fails as a wrong password does.
      if (KeepsClearPassword(*options) && !stored.empty()) {
        accepted = SecretsEqual(password, APOPDigest(*digestKey, stored));
      }
    } else if (!hash.empty()) {
      accepted = verifyHash(password, hash);
    } else if (!stored.empty()) {  // an empty stored password never matches
      accepted = SecretsEqual(password, stored);
      clearLegacy = accepted && !KeepsClearPassword(*options);
    }
  }
  if (!accepted && !digestKey && inDomain().isMain() && Switch(*options, keyUseSysPassword, true)) {
    accepted = CheckSystemPassword(name_, password);
  }
  if (!accepted) {
    if (!loginFrom) {
      log(kLogProblems, "wrong password");
    } else {
      log(kLogFailures, "wrong password. Login attempt from %i", loginFrom->text());
    }
    recordLogin(false, loginFrom, protocol);
    return false;
  }
  if (clearLegacy && !hashStoredPassword()) {
    log(kLogFailures, "the clear password could not be stored as a hash");
  }
  recordLogin(true, loginFrom, protocol);
  return true;
}

void VAccount::recordLogin(bool succeeded, const std::optional<VIPAddress>& loginFrom,
                           std::string_view protocol) {
  if (!loginFrom) {
    return;  // not a login (a web page's check)
  }
  VExclusiveGuard guard(infoLock_);
  info_.addString(FormatLoginTime(GetGMTTime()), succeeded ? keyLastLogin : keyLastFailedLogin);
  info_.addString(loginFrom->text(), succeeded ? keyLastAddress : keyLastFailedAddress);
  if (!protocol.empty()) {
    info_.addString(protocol, succeeded ? keyLastProtocol : keyLastFailedProtocol);
  }
  (void)writeInfoLocked(false);
}

bool VAccount::changePassword(std::string_view oldPassword,
                              std::optional<std::string_view> digestKey,
                              std::string_view newPassword) {
  if (digestKey) {
    return false;
  }
  std::lock_guard<VLock> guard(optionsLock_);
  const std::shared_ptr<const VSettings> options = options_.load();
  const std::string stored = StoredPassword(*options);
  const std::string hash = StoredText(*options, keyPasswordHash);
  const bool oldIsRight = !hash.empty()     ? verifyHash(oldPassword, hash)
                          : !stored.empty() ? SecretsEqual(oldPassword, stored)
                                            : false;
  if (Switch(*options, keyUseAppPassword, false) && oldIsRight) {
    if (newPassword.empty() || newPassword.size() > kPasswordMax) {
      log(kLogProblems, "new password refused: empty or longer than %d characters",
          static_cast<std::int32_t>(kPasswordMax));
      return false;
    }
    VSettings changed = *options;
    changed.addString(newPassword, keyPassword);
    changed.remove(keyPasswordHash);
    return publishOptionsLocked(changed);
  }
  if (inDomain().isMain() && Switch(*options, keyUseSysPassword, true) &&
      CheckSystemPassword(name_, oldPassword)) {
    return ChangeSystemPassword(name_, oldPassword, newPassword);
  }
  return false;
}

bool VAccount::KeepsClearPassword(const VSettings& options) {
  return Switch(options, keyRequireAPOP, false) || Switch(options, keyAllowAPOP, false);
}

VStatus VAccount::HashClearPassword(VSettings& settings) {
  const std::string clear = StoredPassword(settings);
  if (!settings.contains(keyPassword)) {
    return VStatus::OK();
  }
  if (KeepsClearPassword(settings)) {
    settings.remove(keyPasswordHash);  // the clear one is the password now
    return VStatus::OK();
  }
  if (clear.empty()) {
    settings.remove(keyPassword);  // matches nothing either way; no hash of it is needed
    return VStatus::OK();
  }
  const std::optional<std::string> hash = VPasswordHash::Make(clear);
  if (!hash) {
    return VStatus::Error("the password could not be hashed");
  }
  settings.remove(keyPassword);
  settings.addString(*hash, keyPasswordHash);
  return VStatus::OK();
}

bool VAccount::setPassword(std::string_view password) {
  return modifyOptions([password](VSettings& settings) {
    settings.remove(keyPasswordHash);
    settings.addString(password, keyPassword);
    settings.addBoolean(true, keyUseAppPassword);
  });
}

bool VAccount::setPasswordHash(std::string_view hash) {
  return modifyOptions([hash](VSettings& settings) {
    settings.remove(keyPassword);
    settings.addString(hash, keyPasswordHash);
    settings.addBoolean(true, keyUseAppPassword);
  });
}

bool VAccount::hashStoredPassword() {
  const std::shared_ptr<const VSettings> options = this->options();
  if (!options->contains(keyPassword) || KeepsClearPassword(*options)) {
    return true;
  }
  // Writing the settings again hashes the clear password (publishOptionsLocked).
  const bool written = modifyOptions([](VSettings&) {});
  if (written) {
    log(kLogMajor, "the clear password is stored as a hash now");
  }
  return written;
}

void VAccount::passwordChanged() {
  VPasswordCache::Forget(accountFileOrFolderName_);
  const std::string firstPassword = FirstPasswordFileName(accountFileOrFolderName_, accountType_);
  if (::unlink(firstPassword.c_str()) == 0) {
    log(kLogMajor, "the first password was changed; %s is removed", firstPassword);
  }
}

std::string VAccount::FirstPasswordFileName(const std::string& entryPath,
                                            std::string_view accountType) {
  if (accountType == FolderAccountExtension) {
    return JoinPath(entryPath, tFirstPasswordFileName);
  }
  return std::filesystem::path(entryPath).replace_extension(tFirstPasswordFileName).string();
}

VStatus VAccount::addInitialPostmasterOptions() {
  const std::optional<std::string> password = RandomPassword(kInitialPasswordLength);
  if (!password) {
    return VStatus::Error("no random source for the first password");
  }
  if (!setPassword(*password)) {
    return VStatus::Error("failed to write the postmaster settings");
  }
  // The settings hold a hash only: the password itself is printed this once and kept in an
  // owner-only file until it is first changed.
  const std::string file = FirstPasswordFileName(accountFileOrFolderName_, accountType_);
  const VStatus written = WriteFileAtomically(file, *password + "\n");
  if (!written.ok()) {
    log(kLogFailures, "%s", written.text());
  }
  ConsoleLine("The postmaster account was created; its first password is " + *password +
              (written.ok() ? " (also in " + file + " until it is changed)" : std::string()));
  return VStatus::OK();
}

bool VAccount::spamToJunk() const {
  return Switch(*options(), keySpamToJunk, true);
}
