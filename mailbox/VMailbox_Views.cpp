// Views of a mailbox and the operations that change it: every change is pushed into all
// open views at once, so sessions learn of news without rescanning.

#include "mailbox/VMailbox.h"

#include <unistd.h>

#include <algorithm>
#include <cstdint>

#include "mailbox/VQueuedMessageSource.h"

namespace {

constexpr messageFlags kViewOnlyFlags = kMarkedDeleted | kMarkedRecent;

// The snapshot is in ascending UID order.
messageView* FindSeen(mailboxView& view, std::int32_t uid) {
  auto it =
      std::lower_bound(view.seenMessages.begin(), view.seenMessages.end(), uid,
                       [](const messageView& entry, std::int32_t id) { return entry.theID < id; });
  return (it != view.seenMessages.end() && it->theID == uid) ? &*it : nullptr;
}

}  // namespace

VStatus VMailbox::generateNewUID(std::int32_t& uid) {
  std::int64_t next = 0;
  if (!getIntInfo(next, keyUIDNext) || next <= 0) {
    log(kLogProblems, "mailbox UID counter is damaged");
    // Parsing recreates a missing or too small counter.
    if (manager_->parse() && getIntInfo(next, keyUIDNext) && next > 0) {
      log(kLogProblems, "mailbox UID counter is restored");
    } else {
      return VStatus::Error(tUIDCounterDamaged);
    }
  }
  if (next >= INT32_MAX) {
    return VStatus::Error(tUIDCounterDamaged);
  }
  // The counter must be on disk before the UID is used: a UID given twice under the same
  // UID validity would let clients mix up two messages.
  if (!updateIntInfo(next + 1, keyUIDNext, true)) {
    return VStatus::Error(tUIDCounterNotSaved);
  }
  uid = static_cast<std::int32_t>(next);
  return VStatus::OK();
}

void VMailbox::addWatcher(int fd) {
  VExclusiveGuard exclusive(lock_);
  watchers_.push_back(fd);
}

void VMailbox::removeWatcher(int fd) {
  VExclusiveGuard exclusive(lock_);
  std::erase(watchers_, fd);
}

void VMailbox::wakeWatchers() {
  const std::uint64_t one = 1;
  for (const int fd : watchers_) {
    // A full counter already means "changed"; nothing is lost when this write fails.
    [[maybe_unused]] const ssize_t written = ::write(fd, &one, sizeof one);
  }
}

void VMailbox::addNewMessageView(const messageView& entry) {
  wakeWatchers();
  bool recentTaken = false;
  for (const std::unique_ptr<mailboxView>& view : views_) {
    view->newMessages.push_back(entry);
    recentTaken = recentTaken || view->keepsRecent == 0;
  }
  if (recentTaken) {
    return;
  }
  // The first message that arrives while no session takes the Recent marks starts the
  // recent ones.
  std::int64_t firstRecent = 0;
  if (!getIntInfo(firstRecent, keyFirstRecent)) {
    updateIntInfo(entry.theID, keyFirstRecent, false);
  }
}

mailboxView* VMailbox::createView(bool keepRecent) {
  VExclusiveGuard exclusive(lock_);
  if (!manager_->parse()) {
    return nullptr;
  }
  std::unique_ptr<mailboxView> view = manager_->createView();
  if (!view) {
    return nullptr;
  }
  std::int64_t firstRecent = 0;
  if (getIntInfo(firstRecent, keyFirstRecent)) {
    for (messageView& entry : view->seenMessages) {
      if (entry.theID >= firstRecent) {
        entry.flags = static_cast<messageFlags>(entry.flags | kMarkedRecent);
      }
    }
    if (!keepRecent) {
      updateInfo(std::nullopt, keyFirstRecent, false);
    }
  }
  view->hasDeleted = 0;
  view->keepsRecent = keepRecent ? 1 : 0;
  views_.push_back(std::move(view));
  return views_.back().get();
}

void VMailbox::releaseView(mailboxView* view) {
  VExclusiveGuard exclusive(lock_);
  std::erase_if(views_, [view](const std::unique_ptr<mailboxView>& v) { return v.get() == view; });
}

VStatus VMailbox::storeMessage(VQueuedMessageSource& message, std::string_view headers) {
  messageView entry;
  entry.flags = kMarkedRecent;
  if (!account_.accountEnabled()) {
    return VStatus::Error(tAccountDisabled);
  }
  VExclusiveGuard exclusive(lock_);
  const std::uint64_t size = message.messageSize();
  VStatus room = canAddMessage(static_cast<std::int64_t>(headers.size() + size));
  if (!room.ok()) {
    log(kLogFailures, "%f(%d+%d bytes) cannot be stored: mailbox is full", message.fileID(), size,
        headers.size());
    return room;
  }
  VStatus status = generateNewUID(entry.theID);
  if (status.ok()) {
    status = manager_->storeMessage(message, headers, entry);
  }
  if (status.ok()) {
    addNewMessageView(entry);
  }
  return status;
}

VStatus VMailbox::appendMessage(std::string_view text, messageFlags flags,
                                std::uint32_t internalDate, std::int32_t* newID) {
  messageView entry;
  entry.flags = static_cast<messageFlags>((flags & kStoredFlags) | kMarkedRecent);
  entry.internalDate = internalDate;
  VExclusiveGuard exclusive(lock_);
  VStatus status = generateNewUID(entry.theID);
  if (status.ok()) {
    status = manager_->appendMessage(text, entry);
  }
  if (!status.ok()) {
    return status;
  }
  addNewMessageView(entry);
  if (newID != nullptr) {
    *newID = entry.theID;
  }
  return VStatus::OK();
}

VStatus VMailbox::deleteMarkedMessages(mailboxView& view) {
  VExclusiveGuard exclusive(lock_);
  std::vector<std::int32_t> removed;
  for (const messageView& entry : view.seenMessages) {
    if ((entry.flags & kMarkedDeleted) != 0 && entry.deleted == 0) {
      removed.push_back(entry.theID);
    }
  }
  if (removed.empty()) {
    return VStatus::OK();
  }
  VStatus status = manager_->removeMarkedMessages(view);
  if (!status.ok()) {
    return status;
  }
  markRemovedInViews(removed);
  return VStatus::OK();
}

void VMailbox::markRemovedInViews(const std::vector<std::int32_t>& removed) {
  textCache_.forget(removed);
  wakeWatchers();
  for (const std::unique_ptr<mailboxView>& view : views_) {
    for (const std::int32_t uid : removed) {
      if (messageView* entry = FindSeen(*view, uid)) {
        entry->deleted = 1;
        view->hasDeleted = 1;
      }
      std::erase_if(view->newMessages, [uid](const messageView& e) { return e.theID == uid; });
    }
  }
}

bool VMailbox::updateMessageFlags(messageFlags flags, int operation,
                                  std::span<const std::int32_t> ids,
                                  const mailboxView* silentView) {
  VExclusiveGuard exclusive(lock_);
  bool allFound = true;
  for (const std::int32_t uid : ids) {
    if (uid == 0) {
      continue;
    }
    auto newFlags = static_cast<messageFlags>(flags & ~kViewOnlyFlags);
    const int result = manager_->updateFlags(newFlags, operation, uid);
    if (result < 0) {
      allFound = false;
    } else if (result == VMailboxManager::kFlagsChanged) {
      applyFlagsToViews(uid, newFlags, silentView);
    }
  }
  return allFound;
}

void VMailbox::applyFlagsToViews(std::int32_t uid, messageFlags flags,
                                 const mailboxView* silentView) {
  wakeWatchers();
  for (const std::unique_ptr<mailboxView>& view : views_) {
    // Each view keeps its own deletion and Recent marks.
    if (messageView* entry = FindSeen(*view, uid)) {
      entry->flags = static_cast<messageFlags>(flags | (entry->flags & kViewOnlyFlags));
      if (view.get() != silentView) {
        entry->updated = 1;
        view->hasUpdated = 1;
      }
    }
    for (messageView& entry : view->newMessages) {
      if (entry.theID == uid) {
        entry.flags = static_cast<messageFlags>(flags | (entry.flags & kViewOnlyFlags));
      }
    }
  }
}
