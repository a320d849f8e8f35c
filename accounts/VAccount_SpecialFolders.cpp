// The special folders of an account (RFC 6154): made and subscribed for new accounts and
// once for older ones, and the special use of any mailbox.

#include "accounts/VAccount.h"

#include <algorithm>

#include "core/VSettings.h"
#include "core/VUtilities_Text.h"

void VAccount::createSpecialFolders() {
  if (!isFolderAccount()) {
    return;
  }
  std::int64_t level = 0;
  (void)getIntInfo(level, keySpecialFoldersMade);
  // Clients that show subscribed folders only (Thunderbird by default) show no other, and
  // make their own where they miss one of these.
  std::vector<std::string> subscribed = {tInbox};
  for (const VSpecialFolder& folder : kSpecialFolders) {
    if (folder.level > level && !mailboxExists(folder.name, nullptr)) {
      if (const VStatus created = createMailbox(folder.name); !created.ok()) {
        log(kLogProblems, "special folder '%s' not made: %s", folder.name, created.text());
      }
    }
    if (mailboxExists(folder.name, nullptr)) {
      subscribed.emplace_back(folder.name);
    }
  }
  if (!subscribeMailboxes(subscribed)) {
    log(kLogProblems, "special folders not subscribed: the settings could not be written");
    return;  // tried again at the next login
  }
  (void)updateIntInfo(kSpecialFoldersLevel, keySpecialFoldersMade, true);
}

bool VAccount::specialFoldersMade() const {
  std::int64_t level = 0;
  return getIntInfo(level, keySpecialFoldersMade) && level >= kSpecialFoldersLevel;
}

bool VAccount::subscribeMailboxes(const std::vector<std::string>& names) {
  return modifyOptions([&names](VSettings& options) {
    VSettingsArray list;
    if (const VSettingsValue* old = options.find(keySubscription); old && old->isArray()) {
      list = *old->asArray();
    }
    for (const std::string& name : names) {
      if (std::none_of(list.begin(), list.end(), [&name](const VSettingsValue& entry) {
            return entry.asString() != nullptr && *entry.asString() == name;
          })) {
        list.emplace_back(name);
      }
    }
    options.addArray(std::move(list), keySubscription);
  });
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
  return std::string();
}

std::optional<std::string_view> VAccount::KnownSpecialUse(std::string_view use) {
  for (const std::string_view known : kSpecialUses) {
    if (EqualStringsNoCase(use, known)) {
      return known;
    }
  }
  return std::nullopt;
}
