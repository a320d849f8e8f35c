/*
 * Each method passes straight through to the owning account and adds no state or checks of its
 * own, so quota, enablement and logging rules all live in VAccount.
 */
#include "accounts/VAccountMailboxOwner.h"

#include "accounts/VAccount.h"

std::optional<VSettings> VAccountMailboxOwner::getInfoForMailbox(std::string_view mailbox) const {
  return account_.getInfoForMailbox(mailbox);
}

bool VAccountMailboxOwner::updateInfoForMailbox(std::string_view mailbox, const VSettings& info,
                                                bool immediately) {
  // Wraps the mailbox's settings in a VSettingsValue and reorders the arguments to fit the
  // account's updateInfo, which takes the value before the mailbox name.
  return account_.updateInfo(VSettingsValue(info), mailbox, immediately);
}

std::uint32_t VAccountMailboxOwner::issueUIDValidity() {
  return account_.issueUIDValidity();
}

bool VAccountMailboxOwner::accountEnabled() const {
  return account_.accountEnabled();
}

VStatus VAccountMailboxOwner::canAddMessage(std::int64_t size) {
  return account_.canAddMessage(size);
}

VStatus VAccountMailboxOwner::reserveStorage(std::int64_t size) {
  return account_.reserveStorage(size);
}

// The change is a signed delta and reaches the account unchanged.
void VAccountMailboxOwner::sizeModified(std::int64_t change) {
  account_.sizeModified(change);
}

int VAccountMailboxOwner::mailboxesLogLevel() const {
  return account_.mailboxesLogLevel();
}

std::string VAccountMailboxOwner::mailboxLogName(std::string_view mailbox) const {
  return account_.mailboxLogName(mailbox);
}
