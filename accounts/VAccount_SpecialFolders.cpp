// The special folders of an account (RFC 6154): made for new accounts and once for older
// ones, and the special use of any mailbox.

#include "accounts/VAccount.h"

#include "core/VUtilities_Text.h"

void VAccount::createSpecialFolders() {
  if (!isFolderAccount()) {
    return;
  }
  for (const VSpecialFolder& folder : kSpecialFolders) {
    if (mailboxExists(folder.name, nullptr)) {
      continue;
    }
    if (const VStatus created = createMailbox(folder.name); !created.ok()) {
      log(kLogProblems, "special folder '%s' not made: %s", folder.name, created.text());
    }
  }
  (void)updateIntInfo(1, keySpecialFoldersMade, true);
}

bool VAccount::specialFoldersMade() const {
  return getInfoForKey(keySpecialFoldersMade).has_value();
}

std::string VAccount::specialUseOf(std::string_view name) const {
  if (const std::optional<VSettings> info = getInfoForMailbox(name)) {
    std::string use;
    if (info->getString(use, kNewMailboxNameMax, keySpecialUse) && KnownSpecialUse(use)) {
      return use;
    }
  }
  for (const VSpecialFolder& folder : kSpecialFolders) {
    if (name == folder.name) {
      return std::string(folder.use);
    }
  }
  return name == kArchiveFolder.name ? std::string(kArchiveFolder.use) : std::string();
}

std::optional<std::string_view> VAccount::KnownSpecialUse(std::string_view use) {
  for (const std::string_view known : kSpecialUses) {
    if (EqualStringsNoCase(use, known)) {
      return known;
    }
  }
  return std::nullopt;
}
