// Views of a mailbox and the operations that change it: every change is pushed into all
// open views at once, so sessions learn of news without rescanning.

#include "mailbox/VMailbox.h"

#include <unistd.h>

#include <algorithm>
#include <cstdint>

#include "mailbox/VQueuedMessageSource.h"

namespace {

// These marks never reach the file. changeMessageFlags strips them from every update, and
// applyFlagsToViews keeps each view's own copy of them.
constexpr messageFlags kViewOnlyFlags = kMarkedDeleted | kMarkedRecent;

// The snapshot is in ascending UID order.
messageView* FindSeen(mailboxView& view, std::int32_t uid) {
  // The binary search needs seenMessages sorted by UID. With UIDs {1, 2, 4}, looking up 3 lands on
  // 4, and the equality check then rejects it.
  auto it =
      std::lower_bound(view.seenMessages.begin(), view.seenMessages.end(), uid,
                       [](const messageView& entry, std::int32_t id) { return entry.theID < id; });
  return (it != view.seenMessages.end() && it->theID == uid) ? &*it : nullptr;
}

}  // namespace

VStatus VMailbox::generateNewUID(std::int32_t& uid) {
  return generateNewUIDs(uid, 1);
}

// Reserves count consecutive UIDs starting at the stored counter. The advanced counter is written
// before first is set: with a counter of 10 and a count of 3, the UIDs are 10, 11 and 12, and 13
// is stored.
VStatus VMailbox::generateNewUIDs(std::int32_t& first, std::int32_t count) {
  std::int64_t next = 0;
  // A missing counter, or one at zero or below, counts as damaged.
  if (!getIntInfo(next, keyUIDNext) || next <= 0) {
    log(kLogProblems, "mailbox UID counter is damaged");
    // Parsing recreates a missing or too small counter.
    if (manager_->parse() && getIntInfo(next, keyUIDNext) && next > 0) {
      log(kLogProblems, "mailbox UID counter is restored");
    } else {
      return VStatus::Error(tUIDCounterDamaged);
    }
  }
  // The new counter, next + count, must fit in int32. For example, next = INT32_MAX - 1 with count
  // 2 would store INT32_MAX + 1, so the call is refused before anything is written.
  if (next > INT32_MAX - static_cast<std::int64_t>(count)) {
    return VStatus::Error(tUIDCounterDamaged);
  }
  // The counter must be on disk before the UIDs are used: a UID given twice under the same
  // UID validity would let clients mix up two messages. UIDs of a batch that is not stored
  // whole are skipped, which clients accept.
  if (!updateIntInfo(next + count, keyUIDNext, true)) {
    return VStatus::Error(tUIDCounterNotSaved);
  }
  first = static_cast<std::int32_t>(next);
  return VStatus::OK();
}

// A descriptor may be added twice. removeWatcher erases every copy of fd.
void VMailbox::addWatcher(int fd) {
  VExclusiveGuard exclusive(lock_);
  watchers_.push_back(fd);
}

void VMailbox::removeWatcher(int fd) {
  VExclusiveGuard exclusive(lock_);
  std::erase(watchers_, fd);
}

void VMailbox::addWatcher(const void* key, std::function<void()> notify) {
  VExclusiveGuard exclusive(lock_);
  watcherCalls_.emplace_back(key, std::move(notify));
}

// Drops every callback registered under this key.
void VMailbox::removeWatcher(const void* key) {
  VExclusiveGuard exclusive(lock_);
  std::erase_if(watcherCalls_, [key](const auto& entry) { return entry.first == key; });
}

std::size_t VMailbox::watcherCount() {
  VSharedGuard shared(lock_);
  return watchers_.size() + watcherCalls_.size();
}

// Every caller in this file holds the exclusive lock, so neither list can change during these
// loops. The callbacks also run with that lock held.
void VMailbox::wakeWatchers() {
  const std::uint64_t one = 1;
  for (const int fd : watchers_) {
    // A full counter already means "changed"; nothing is lost when this write fails.
    [[maybe_unused]] const ssize_t written = ::write(fd, &one, sizeof one);
  }
  for (const auto& [key, notify] : watcherCalls_) {
    notify();
  }
}

// Runs under the exclusive lock after a message has been written. Each open view gets a copy in
// newMessages. A view with keepsRecent == 0 claims the Recent mark, and then keyFirstRecent is
// left alone.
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
  // Only the first unclaimed arrival records its UID, so the recent range starts at the oldest
  // unclaimed message. With no views open, delivering UIDs 4 and 5 leaves it at 4.
  if (!getIntInfo(firstRecent, keyFirstRecent)) {
    updateIntInfo(entry.theID, keyFirstRecent, false);
  }
}

// Parses the file and takes a UID-sorted snapshot from the manager. Every UID at or above
// keyFirstRecent is marked Recent. A view that does not keep Recent then removes the key, so later
// views see no message as recent. Returns nullptr when parsing or the snapshot fails. The mailbox
// owns the view until releaseView.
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
  // A fresh snapshot has no removals to report.
  view->hasDeleted = 0;
  view->keepsRecent = keepRecent ? 1 : 0;
  views_.push_back(std::move(view));
  return views_.back().get();
}

void VMailbox::releaseView(mailboxView* view) {
  VExclusiveGuard exclusive(lock_);
  // The pointer is invalid after this call. A pointer that is not in views_ changes nothing.
  std::erase_if(views_, [view](const std::unique_ptr<mailboxView>& v) { return v.get() == view; });
}

VStatus VMailbox::storeMessage(VQueuedMessageSource& message, std::string_view headers) {
  const VQueuedStore store{&message, headers};
  return storeMessages(std::span(&store, 1)).status;
}

// The steps run in a fixed order: account check, quota check of the first message, mod-sequences,
// UIDs, the write, and then announcing to the views. Only the first result.stored entries are
// announced. UIDs of messages that were not written stay unused.
VBatchStoreResult VMailbox::storeMessages(std::span<const VQueuedStore> batch) {
  if (batch.empty()) {
    return {};
  }
  if (!account_.accountEnabled()) {
    return {0, VStatus::Error(tAccountDisabled)};
  }
  VExclusiveGuard exclusive(lock_);
  // A message that alone is too big for the account is refused before any UID is spent;
  // the manager books each message against the quota as it writes it.
  const VQueuedMessageSource& head = *batch.front().message;
  const std::uint64_t size = head.messageSize();
  VStatus room = canAddMessage(static_cast<std::int64_t>(batch.front().headers.size() + size));
  if (!room.ok()) {
    log(kLogFailures, "%f(%d+%d bytes) cannot be stored: mailbox is full", head.fileID(), size,
        batch.front().headers.size());
    return {0, std::move(room)};
  }
  // Entry i gets firstModSeq + i and firstUID + i.
  const std::uint64_t firstModSeq = issueModSeqs(batch.size());
  std::int32_t firstUID = 0;
  VStatus numbered = generateNewUIDs(firstUID, static_cast<std::int32_t>(batch.size()));
  if (!numbered.ok()) {
    return {0, std::move(numbered)};
  }
  std::vector<messageView> entries(batch.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // Only stored flags from the caller are kept, and every new message starts out Recent. If a
    // keyword name cannot be given a bit, the message is stored with no keywords.
    entries[i].flags = static_cast<messageFlags>((batch[i].flags & kStoredFlags) | kMarkedRecent);
    if (!batch[i].keywords.empty()) {
      entries[i].keywords = keywordBits(batch[i].keywords, true).value_or(0);
    }
    entries[i].theID = firstUID + static_cast<std::int32_t>(i);
    entries[i].modSeq = firstModSeq + i;
  }
  VBatchStoreResult result = manager_->storeMessages(batch, entries);
  for (std::size_t i = 0; i < result.stored; ++i) {
    addNewMessageView(entries[i]);
  }
  return result;
}

// Unlike storeMessages, this makes no account check. newID may be null.
VStatus VMailbox::appendMessage(std::string_view text, messageFlags flags,
                                std::uint32_t internalDate, std::int32_t* newID,
                                std::span<const std::string> keywords) {
  messageView entry;
  entry.flags = static_cast<messageFlags>((flags & kStoredFlags) | kMarkedRecent);
  entry.internalDate = internalDate;
  VExclusiveGuard exclusive(lock_);
  if (!keywords.empty()) {
    entry.keywords = keywordBits(keywords, true).value_or(0);
  }
  entry.modSeq = issueModSeqs(1);
  // If the UID or the write fails, nothing is announced to the views.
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

// Collects the UIDs this view marked for deletion and that are not already gone. If there are
// none, the file is not touched.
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
  // The file cannot show that messages went: a higher mod-sequence in the info does, on
  // disk before they go, so HIGHESTMODSEQ never falls back below one a client has seen.
  if (manager_->parse()) {
    const std::uint64_t modSeq = manager_->highestModSeq() + 1;
    // This write happens before anything is removed. If it fails, the call returns and no message
    // goes. If parsing fails, this step is skipped.
    if (!updateIntInfo(static_cast<std::int64_t>(modSeq), keyHighestModSeq, true)) {
      return VStatus::Error(tModSeqNotSaved);
    }
    manager_->raiseHighestModSeq(modSeq);
  }
  VStatus status = manager_->removeMarkedMessages(view);
  if (!status.ok()) {
    return status;
  }
  // Runs only after the manager has removed the messages.
  markRemovedInViews(removed);
  return VStatus::OK();
}

// Cached texts of the removed UIDs are dropped. Each view keeps its snapshot entry in place and
// marks it deleted. Unshown entries in newMessages are simply erased.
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

// Wraps the request as a change without keywords. Returns false when some nonzero UID was not
// found: {1, 0, 99, 3} gives false, and {0} gives true.
bool VMailbox::updateMessageFlags(messageFlags flags, int operation,
                                  std::span<const std::int32_t> ids,
                                  const mailboxView* silentView) {
  VFlagChange change;
  change.flags = flags;
  change.operation = operation;
  return changeMessageFlags(change, ids, silentView).allFound;
}

VMailbox::VFlagChangeResult VMailbox::changeMessageFlags(const VFlagChange& change,
                                                         std::span<const std::int32_t> ids,
                                                         const mailboxView* silentView) {
  VExclusiveGuard exclusive(lock_);
  VFlagChangeResult result;
  VFlagUpdate update;
  update.flags = static_cast<messageFlags>(change.flags & ~kViewOnlyFlags);
  update.operation = change.operation;
  update.unchangedSince = change.unchangedSince;
  // Removing a keyword nobody defined changes nothing; adding one defines it.
  const std::optional<messageKeywords> keywords =
      change.keywords.empty() ? messageKeywords{0}
                              : keywordBits(change.keywords, change.operation >= 0);
  if (!keywords) {
    result.keywordsRefused = true;
    return result;
  }
  update.keywords = *keywords;
  for (const std::int32_t uid : ids) {
    // UID 0 is skipped and does not count as missing.
    if (uid == 0) {
      continue;
    }
    messageView stored;
    // A negative code means the UID was not found. kModifiedSince lists the UID as changed since
    // unchangedSince. Only kFlagsChanged bumps the mod-sequence and reaches the views.
    const int code = manager_->updateFlags(update, uid, stored);
    if (code < 0) {
      result.allFound = false;
    } else if (code == VMailboxManager::kModifiedSince) {
      result.modified.push_back(uid);
    } else if (code == VMailboxManager::kFlagsChanged) {
      noteModSeqChange();
      applyFlagsToViews(uid, stored, silentView);
    }
  }
  return result;
}

// Copies the stored flags, keywords and mod-sequence into every view's entry for this UID. The
// entry is marked updated everywhere except in silentView. Entries in newMessages take the new
// values without an updated mark.
void VMailbox::applyFlagsToViews(std::int32_t uid, const messageView& stored,
                                 const mailboxView* silentView) {
  wakeWatchers();
  auto apply = [&stored](messageView& entry) {
    // If stored holds kSeen and the entry has kMarkedDeleted|kMarkedRecent, the result is
    // kSeen|kMarkedDeleted|kMarkedRecent.
    entry.flags = static_cast<messageFlags>(stored.flags | (entry.flags & kViewOnlyFlags));
    entry.keywords = stored.keywords;
    entry.modSeq = stored.modSeq;
  };
  for (const std::unique_ptr<mailboxView>& view : views_) {
    // Each view keeps its own deletion and Recent marks.
    if (messageView* entry = FindSeen(*view, uid)) {
      apply(*entry);
      if (view.get() != silentView) {
        entry->updated = 1;
        view->hasUpdated = 1;
      }
    }
    for (messageView& entry : view->newMessages) {
      if (entry.theID == uid) {
        apply(entry);
      }
    }
  }
}
