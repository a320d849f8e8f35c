// The account info (storage used, last login, mailbox counters) and the quota bookkeeping.
// Everything here runs under the account's "account service" lock.

#include "accounts/VAccount.h"

#include <charconv>

namespace {

// A stored integer: an optional "-" and decimal digits, nothing else, within 64 bits.
std::optional<std::int64_t> IntegerOf(const VSettingsValue* value) {
  const std::string* text = value != nullptr ? value->asString() : nullptr;
  if (text == nullptr || text->empty()) {
    return std::nullopt;
  }
  std::int64_t number = 0;
  const char* end = text->data() + text->size();
  const auto [stop, error] = std::from_chars(text->data(), end, number);
  if (error != std::errc() || stop != end) {
    return std::nullopt;
  }
  return number;
}

}  // namespace

std::optional<VSettingsValue> VAccount::getInfoForKey(std::string_view key) const {
  VSharedGuard guard(infoLock_);
  const VSettingsValue* value = info_.find(key);
  if (value == nullptr) {
    return std::nullopt;
  }
  return *value;
}

bool VAccount::getIntInfo(std::int64_t& out, std::string_view key) const {
  VSharedGuard guard(infoLock_);
  const std::optional<std::int64_t> number = IntegerOf(info_.find(key));
  if (!number) {
    return false;
  }
  out = *number;
  return true;
}

std::optional<VSettings> VAccount::getInfoForMailbox(std::string_view mailbox) const {
  VSharedGuard guard(infoLock_);
  const VSettingsValue* value = info_.find(mailbox);
  if (value == nullptr || !value->isDictionary()) {
    return std::nullopt;
  }
  return *value->asDictionary();
}

bool VAccount::writeInfoLocked(bool immediately) {
  if (!immediately) {
    infoHasBeenUpdated_ = true;
    return true;
  }
  if (!updateServiceFile("info", info_)) {
    infoHasBeenUpdated_ = true;  // try again when the account closes
    return false;
  }
  infoHasBeenUpdated_ = false;
  return true;
}

bool VAccount::updateInfo(std::optional<VSettingsValue> value, std::string_view key,
                          bool immediately) {
  VExclusiveGuard guard(infoLock_);
  if (value) {
    info_.set(key, std::move(*value));
  } else {
    info_.remove(key);
  }
  return writeInfoLocked(immediately);
}

bool VAccount::updateIntInfo(std::int64_t value, std::string_view key, bool immediately) {
  VExclusiveGuard guard(infoLock_);
  info_.addInt(value, key);
  return writeInfoLocked(immediately);
}

bool VAccount::modifyInfo(const std::function<void(VSettings&)>& change, bool immediately) {
  VExclusiveGuard guard(infoLock_);
  change(info_);
  return writeInfoLocked(immediately);
}

bool VAccount::flushInfo() {
  VExclusiveGuard guard(infoLock_);
  return writeInfoLocked(true);
}

void VAccount::addInitialInfo() {
  (void)updateIntInfo(0, keyStorageUsed, false);
}

VStatus VAccount::checkStorageLocked(std::int64_t size, bool reserve) {
  std::int32_t limit = -1;  // an out-of-range setting leaves "no limit"
  (void)options()->getInt(limit, ruleMaxAccountSize);
  std::optional<std::int64_t> used = IntegerOf(info_.find(keyStorageUsed));
  if (!used || *used < 0) {
    log(kLogFailures, "Account size data damaged, recalculating");
    used = calculateAccountSize();
    info_.addInt(*used, keyStorageUsed);
    (void)writeInfoLocked(true);
    log(kLogFailures, "Account size recalculated: %d", *used);
  }
  const std::int64_t wanted = size > 0 ? size : 0;
  // A store that would bring the total exactly to the limit is refused. Compared without
  // adding, so that a huge figure from a damaged file cannot overflow into a pass.
  if (limit >= 0 && (wanted >= limit || *used >= limit - wanted)) {
    return VStatus::Error(tAccountFull);
  }
  if (reserve) {
    info_.addInt(*used + wanted, keyStorageUsed);
    (void)writeInfoLocked(false);
  }
  return VStatus::OK();
}

VStatus VAccount::canAddMessage(std::int64_t size) {
  VExclusiveGuard guard(infoLock_);  // exclusive: it may repair the figure
  return checkStorageLocked(size, false);
}

VStatus VAccount::reserveStorage(std::int64_t size) {
  VExclusiveGuard guard(infoLock_);
  return checkStorageLocked(size, true);
}

void VAccount::sizeModified(std::int64_t change) {
  VExclusiveGuard guard(infoLock_);
  const std::optional<std::int64_t> used = IntegerOf(info_.find(keyStorageUsed));
  if (!used) {
    return;  // the next size check recalculates the figure
  }
  const std::int64_t total = *used + change;
  info_.addInt(total, keyStorageUsed);
  (void)writeInfoLocked(false);
  log(kLogLowLevel, "account size changed by %d, total=%d", change, total);
}
