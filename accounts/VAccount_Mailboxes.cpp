// The account's registry of open mailboxes, and what its mailboxes need from it.
//
// An open mailbox is found under the light lock alone. Creating a mailbox object and
// destroying it happen under the heavy lock, with the list searched again under it, so two
// threads never make two objects for one mailbox file. closeMailbox drops the light lock
// before it takes the heavy one (heavy comes first) and then looks at the count again.

#include "accounts/VAccount.h"

#include <algorithm>
#include <charconv>
#include <mutex>

#include "accounts/VAccount_private.h"
#include "accounts/VDomain.h"
#include "core/VUtilities_Time.h"
#include "mailbox/VMailboxNames.h"

VAccount::OpenMailbox* VAccount::findOpenMailboxLocked(std::string_view name) {
  for (OpenMailbox& open : openMailboxes_) {
    if (CmpMailboxNames(open.mailbox->name(), name)) {
      return &open;
    }
  }
  return nullptr;
}

bool VAccount::hasOpenMailboxesStartingWithLocked(std::string_view prefix) const {
  // A plain prefix: "ab" is refused for an open "abc" too, as the removal may touch it.
  return std::any_of(openMailboxes_.begin(), openMailboxes_.end(), [&](const OpenMailbox& open) {
    const std::string& name = open.mailbox->name();
    return name.size() >= prefix.size() && CmpMailboxNames(name.substr(0, prefix.size()), prefix);
  });
}

std::int32_t VAccount::openMailboxCount() const {
  std::lock_guard<VLock> light(LightAccountLock());
  return static_cast<std::int32_t>(openMailboxes_.size());
}

VResult<VMailboxHandle> VAccount::openMailbox(std::string_view name) {
  if (IsInboxName(name)) {
    name = tInbox;
  }
  // Taken first: the domain locks come before the account locks.
  VAccountHandle use = inDomain_->retainedHandle(*this);
  {
    std::lock_guard<VLock> light(LightAccountLock());
    if (OpenMailbox* open = findOpenMailboxLocked(name)) {
      ++open->refCount;
      return VMailboxHandle(std::move(use), open->mailbox.get());
    }
  }
  std::lock_guard<VLock> heavy(HeavyAccountLock());
  {
    std::lock_guard<VLock> light(LightAccountLock());
    if (OpenMailbox* open = findOpenMailboxLocked(name)) {
      ++open->refCount;
      return VMailboxHandle(std::move(use), open->mailbox.get());
    }
  }
  VResult<std::unique_ptr<VMailbox>> created = openMailboxOnDisk(name);
  if (!created.ok()) {
    mailboxesLog(name, kLogProblems, "cannot open: %s", created.status().text());
    return created.status();
  }
  VMailbox* mailbox = created.value().get();
  {
    std::lock_guard<VLock> light(LightAccountLock());
    openMailboxes_.push_back(OpenMailbox{std::move(created.value()), 1});
  }
  mailbox->log(kLogLowLevel, "opened");
  return VMailboxHandle(std::move(use), mailbox);
}

VResult<std::unique_ptr<VMailbox>> VAccount::openMailboxOnDisk(std::string_view name) {
  bool isFolder = false;
  const std::optional<std::string> file = findMailboxFile(name, &isFolder);
  if (!file) {
    return VStatus::Error(isFolderAccount() ? tMailboxDoesNotExist : tMailboxNotFound);
  }
  if (isFolder) {
    return VStatus::Error(tMailboxNotSelectable);
  }
  return VMailbox::Open(name, mailboxOwner_, *file);
}

void VAccount::retainMailbox(VMailbox* mailbox) {
  std::lock_guard<VLock> light(LightAccountLock());
  for (OpenMailbox& open : openMailboxes_) {
    if (open.mailbox.get() == mailbox) {
      ++open.refCount;
      return;
    }
  }
}

void VAccount::closeMailbox(VMailbox* mailbox) {
  {
    std::lock_guard<VLock> light(LightAccountLock());
    for (OpenMailbox& open : openMailboxes_) {
      if (open.mailbox.get() == mailbox && --open.refCount > 0) {
        return;
      }
    }
  }
  std::unique_ptr<VMailbox> last;
  std::lock_guard<VLock> heavy(HeavyAccountLock());
  {
    std::lock_guard<VLock> light(LightAccountLock());
    // By pointer, before touching the object: another thread may have reopened, closed and
    // destroyed it while this one waited for the heavy lock.
    auto it =
        std::find_if(openMailboxes_.begin(), openMailboxes_.end(),
                     [mailbox](const OpenMailbox& open) { return open.mailbox.get() == mailbox; });
    if (it == openMailboxes_.end() || it->refCount != 0) {
      return;
    }
    last = std::move(it->mailbox);
    openMailboxes_.erase(it);
  }
  // Destroyed under the heavy lock only, so no new object for the same file can be made
  // before this one has closed it.
  last.reset();
}

std::uint32_t VAccount::issueUIDValidity() {
  std::uint32_t issued = 0;
  (void)modifyInfo(
      [&issued](VSettings& info) {
        std::optional<std::int64_t> last;
        if (const VSettingsValue* value = info.find(keyLastUIDValidity)) {
          if (const std::string* text = value->asString()) {
            std::int64_t number = 0;
            const char* end = text->data() + text->size();
            const auto [stop, error] = std::from_chars(text->data(), end, number);
            if (error == std::errc() && stop == end) {
              last = number;
            }
          }
        }
        issued = NextUIDValidity(last, GetGMTTime());
        info.addInt(issued, keyLastUIDValidity);
      },
      true);
  return issued;
}

bool VAccount::accountEnabled() const {
  bool enabled = true;
  (void)options()->getBoolean(enabled, keyAccountEnabled);
  return enabled;
}
