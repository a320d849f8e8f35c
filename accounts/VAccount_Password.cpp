// Password checks, password changes, APOP, and the postmaster's first password.
// The stored password is a shared secret in the clear (APOP needs it): it never reaches a log
// line, and its file is owner-only.

#include "accounts/VAccount.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <mutex>

#include "accounts/VDomain.h"
#include "accounts/VMD5.h"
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

// The stored password, whole (a longer text must not match by a prefix); empty when missing.
std::string StoredPassword(const VSettings& options) {
  const VSettingsValue* value = options.find(VAccount::keyPassword);
  const std::string* text = value != nullptr ? value->asString() : nullptr;
  return text != nullptr ? *text : std::string();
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

bool VAccount::checkPassword(std::string_view password, std::uint32_t loginFrom,
                             std::optional<std::string_view> digestKey, LoginSwitches switches) {
  const std::shared_ptr<const VSettings> options = this->options();
  if (loginFrom != 0 || switches == LoginSwitches::kAlways) {
    if (!Switch(*options, keyLoginEnabled, true)) {
      log(kLogFailures, "login disabled");
      return false;
    }
    if (!digestKey && Switch(*options, keyRequireAPOP, false)) {
      log(kLogFailures, "non-APOP login prohibited");
      return false;
    }
  }
  bool accepted = false;
  if (Switch(*options, keyUseAppPassword, false)) {
    const std::string stored = StoredPassword(*options);
    if (!stored.empty()) {  // an empty stored password never matches
      accepted = digestKey ? SecretsEqual(password, APOPDigest(*digestKey, stored))
                           : SecretsEqual(password, stored);
    }
  }
  if (!accepted && !digestKey && inDomain().isMain() && Switch(*options, keyUseSysPassword, true)) {
    accepted = CheckSystemPassword(name_, password);
  }
  if (!accepted) {
    if (loginFrom == 0) {
      log(kLogProblems, "wrong password");
    } else {
      log(kLogFailures, "wrong password. Login attempt from %i", loginFrom);
    }
    return false;
  }
  if (loginFrom != 0) {
    VExclusiveGuard guard(infoLock_);
    info_.addString(FormatLoginTime(GetGMTTime()), keyLastLogin);
    info_.addString(IPAddressToDottedString(loginFrom), keyLastAddress);
    (void)writeInfoLocked(false);
  }
  return true;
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
  if (Switch(*options, keyUseAppPassword, false) && !stored.empty() &&
      SecretsEqual(oldPassword, stored)) {
    if (newPassword.empty() || newPassword.size() > kPasswordMax) {
      log(kLogProblems, "new password refused: empty or longer than %d characters",
          static_cast<std::int32_t>(kPasswordMax));
      return false;
    }
    VSettings changed = *options;
    changed.addString(newPassword, keyPassword);
    return publishOptionsLocked(changed);
  }
  if (inDomain().isMain() && Switch(*options, keyUseSysPassword, true) &&
      CheckSystemPassword(name_, oldPassword)) {
    return ChangeSystemPassword(name_, oldPassword, newPassword);
  }
  return false;
}

VStatus VAccount::addInitialPostmasterOptions() {
  const std::optional<std::string> password = RandomPassword(kInitialPasswordLength);
  if (!password) {
    return VStatus::Error("no random source for the first password");
  }
  const bool written = modifyOptions([&password](VSettings& settings) {
    settings.addBoolean(true, keyUseAppPassword);
    settings.addString(*password, keyPassword);
  });
  if (!written) {
    return VStatus::Error("failed to write the postmaster settings");
  }
  // The password itself stays in the owner-only file; the console only says where it is.
  ConsoleLine("The postmaster account was created; its first password is the \"Password\" in " +
              ServiceFileName(accountFileOrFolderName_, accountType_, settingsExtension));
  return VStatus::OK();
}

bool VAccount::spamToJunk() const {
  return Switch(*options(), keySpamToJunk, true);
}
