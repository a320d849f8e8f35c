#pragma once
// VMailbox: one open mailbox of an account, shared by the sessions that have it open and
// by local delivery. It keeps the UID counters in the account's info, hands out snapshot
// views and pushes news (new messages, flag changes, removals) into every open view, keeps
// the Recent bookkeeping, and owns the manager that reads and writes the file.
//
// Threads: any. `lock_` ("mailbox") is taken exclusively inside every operation that
// changes the mailbox or its views; sessions take it shared (Slock/Sunlock or
// VSharedGuard(lock())) while they read their view, sizes and texts, and must not hold it
// when they call an operation that takes it exclusively. The account's service lock and
// the manager's io-lock are taken inside it. The open-mailbox registry of the account
// owns the object and keeps its use count.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/VLock.h"
#include "core/VLog.h"
#include "core/VSettings.h"
#include "core/VStatus.h"
#include "mailbox/VMIMEParser.h"
#include "mailbox/VMailboxManager.h"
#include "mailbox/VMailboxOwner.h"
#include "mailbox/VMailboxView.h"
#include "mailbox/VMessageTextCache.h"

class VQueuedMessageSource;

class VMailbox {
 public:
  static constexpr std::string_view keyUIDValidity = "UIDValidity";
  static constexpr std::string_view keyUIDNext = "UIDNext";
  static constexpr std::string_view keyFirstRecent = "FirstRecent";
  // The highest mod-sequence when the mailbox was last closed or expunged, or a batch
  // stored (the file holds those of later flag changes).
  static constexpr std::string_view keyHighestModSeq = "HighestModSeq";
  // Present while a session has changed flags and not closed the mailbox: after a crash
  // the next store parses the file for the highest mod-sequence first.
  static constexpr std::string_view keyModSeqOpen = "ModSeqOpen";
  // The keyword table: the names of keyword bits 0, 1, ... separated by blanks. A name
  // starting with a backslash (tUnnamedKeyword) holds the place of a bit whose name was
  // lost; no client can name it, so it is never shown.
  static constexpr const char* tUnnamedKeyword = "\\Unnamed";
  static constexpr std::string_view keyKeywords = "Keywords";
  static constexpr const char* tAccountDisabled = "account disabled";
  static constexpr const char* tUIDCounterDamaged = "cannot store: mailbox UID counter is damaged";
  static constexpr const char* tUIDCounterNotSaved =
      "cannot store: failed to save the mailbox UID counter";
  static constexpr const char* tBadMailboxName = "illegal mailbox name";
  static constexpr const char* tModSeqNotSaved =
      "cannot remove: failed to save the mailbox mod-sequence";

  // Class-wide start and stop of the mailbox layer; nothing to do for now.
  static void Initialize() {}
  static void Close() {}

  // Opens the mailbox `name` ("INBOX" for the inbox, the empty name included) of `account`
  // stored at `fileName`; the file's extension picks the manager. A name other than the
  // inbox must pass CheckMailboxName. The error text of the manager on failure.
  static VResult<std::unique_ptr<VMailbox>> Open(std::string_view name, VMailboxOwner& account,
                                                 std::string fileName);
  // Writes "+++" console lines when views are still open; they are freed with the object.
  ~VMailbox();
  VMailbox(const VMailbox&) = delete;
  VMailbox& operator=(const VMailbox&) = delete;

  const std::string& name() const { return name_; }
  const std::string& fileName() const { return fileName_; }
  VLock& lock() { return lock_; }
  void Slock() { lock_.Slock(); }
  void Sunlock() { lock_.Sunlock(); }
  VMailboxManager& manager() { return *manager_; }

  // Source "MAILBOX", line name "account/mailbox", up to the mailboxes log level.
  template <typename... Args>
  void log(int level, std::string_view format, const Args&... args) const {
    if (level <= account_.mailboxesLogLevel()) {
      LogLine("MAILBOX", logName_.c_str(), level, format, args...);
    }
  }

  // ---- Info (VMailbox.cpp): the mailbox's dictionary in the account info ---------------

  std::optional<std::string> getInfoForKey(std::string_view key) const;
  // True when the value exists and is an integer text.
  bool getIntInfo(std::int64_t& out, std::string_view key) const;
  // Stores the value (none removes the key) and hands the dictionary to the account.
  // False only when an immediate write failed.
  bool updateInfo(std::optional<std::string> value, std::string_view key, bool immediately);
  bool updateIntInfo(std::int64_t value, std::string_view key, bool immediately);
  std::uint32_t issueUIDValidity() { return account_.issueUIDValidity(); }
  VStatus canAddMessage(std::int64_t size) { return account_.canAddMessage(size); }
  VStatus reserveStorage(std::int64_t size) { return account_.reserveStorage(size); }
  void sizeModified(std::int64_t change) { account_.sizeModified(change); }

  // ---- Messages and views (VMailbox_Views.cpp) -----------------------------------------

  // A new view, owned by the caller until releaseView; none when the mailbox cannot be
  // parsed. With `keepRecent` (a look that must not consume the Recent state) the
  // messages that arrived while nobody looked, and those that arrive while the view is
  // open, stay recent for the next session.
  mailboxView* createView(bool keepRecent);
  void releaseView(mailboxView* view);
  // Stores a queued message with `headers` in front (local delivery). Refused when the
  // account is disabled or full.
  VStatus storeMessage(VQueuedMessageSource& message, std::string_view headers);
  // Stores the messages of a batch in order under one hold of the lock, with one flush
  // (local delivery of the messages waiting for one mailbox). The first `stored` messages
  // of the result are durable; the status tells why the next one was not stored.
  VBatchStoreResult storeMessages(std::span<const VQueuedStore> batch);
  // Appends a message text (IMAP APPEND and COPY) with its flags and keywords; its UID goes
  // to `newID` when given. Keywords beyond the table's kKeywordSlots are dropped.
  VStatus appendMessage(std::string_view text, messageFlags flags, std::uint32_t internalDate,
                        std::int32_t* newID, std::span<const std::string> keywords = {});
  // Removes every message marked kMarkedDeleted in the view's snapshot and tells every
  // view. On failure nothing is removed and no view changes.
  VStatus deleteMarkedMessages(mailboxView& view);
  // Operation 0 replaces the stored flags, >0 adds, <0 removes. UID 0 is skipped. True
  // when every other UID was found and its change stored.
  bool updateMessageFlags(messageFlags flags, int operation, std::span<const std::int32_t> ids,
                          const mailboxView* silentView);
  // The same with keywords and a mod-sequence condition (RFC 7162 UNCHANGEDSINCE).
  struct VFlagChange {
    messageFlags flags = 0;
    std::vector<std::string> keywords;
    int operation = 0;
    std::optional<std::uint64_t> unchangedSince;
  };
  struct VFlagChangeResult {
    bool allFound = true;
    bool keywordsRefused = false;        // the keyword table is full: nothing was changed
    std::vector<std::int32_t> modified;  // UIDs left alone by unchangedSince
  };
  VFlagChangeResult changeMessageFlags(const VFlagChange& change, std::span<const std::int32_t> ids,
                                       const mailboxView* silentView);
  // An idling session is told of every change (a new message, changed flags, a removal)
  // by a write to `fd` (an eventfd of its own), made while the change's exclusive lock is
  // held; the write never blocks. The session removes the descriptor before closing it.
  // VMailboxWatcher.h pairs the two.
  void addWatcher(int fd);
  void removeWatcher(int fd);
  // The same with a call instead of a descriptor, for a session parked without a thread (it
  // asks its parker to take it up): `notify` runs with the change's exclusive lock held, so
  // it must be quick and take no mailbox lock. `key` names the entry for removal; after
  // removeWatcher(key) returns the call is never made again.
  void addWatcher(const void* key, std::function<void()> notify);
  void removeWatcher(const void* key);
  std::size_t watcherCount();  // for tests
  // Call with the shared lock held.
  std::uint64_t getMessageSize(std::int32_t uid) const { return manager_->getMessageSize(uid); }
  std::optional<std::string> readMessage(std::int32_t uid, std::uint64_t offset,
                                         std::uint64_t maxLength) {
    return manager_->readMessage(uid, offset, maxLength);
  }
  // The text of one message for the MIME readers (VMIMEParser.h); use it only while the
  // shared lock is held.
  VMessageReader messageReader(std::int32_t uid) {
    return [this, uid](std::uint64_t offset, std::uint64_t maxLength) {
      return readMessage(uid, offset, maxLength);
    };
  }
  // Texts made from messages (IMAP ENVELOPE and BODYSTRUCTURE), kept until a message is removed.
  VMessageTextCache& textCache() { return textCache_; }
  // The MIME tree of a message, or the result of a search (see ParseMIMEMessage). Call with the
  // shared lock held.
  std::unique_ptr<bodyElem> parseMIMEMessage(std::int32_t uid,
                                             std::optional<std::string_view> searchString = {},
                                             bool searchAll = false) {
    return ParseMIMEMessage(messageReader(uid), searchString, searchAll);
  }

  // ---- Keywords and mod-sequences (VMailbox_Sync.cpp) -----------------------------------

  // The keyword table (keyKeywords). Its names never change place, so bits stay valid.
  std::vector<std::string> keywordNames() const;
  // The keyword bits of `names` (compared without regard to letter case); unknown names
  // are added to the table when `define`, else left out. None when the table is full.
  // Call with the lock held exclusively when `define`.
  std::optional<messageKeywords> keywordBits(std::span<const std::string> names, bool define);
  // RFC 7162 HIGHESTMODSEQ: parses the mailbox if needed. Call with the lock held.
  std::uint64_t highestModSeq();

 private:
  VMailbox(std::string_view name, VMailboxOwner& account, std::string fileName);

  // Call with lock_ held exclusively.
  VStatus generateNewUID(std::int32_t& uid);
  // `count` consecutive UIDs from `first`, with one write of the counter.
  VStatus generateNewUIDs(std::int32_t& first, std::int32_t count);

  void addNewMessageView(const messageView& entry);
  void applyFlagsToViews(std::int32_t uid, const messageView& stored,
                         const mailboxView* silentView);
  void markRemovedInViews(const std::vector<std::int32_t>& removed);
  void wakeWatchers();
  // Keywords and mod-sequences (VMailbox_Sync.cpp), with lock_ held exclusively.
  // Mod-sequences for `count` new messages, the first one returned; call before the UIDs
  // are made, whose immediate write of the info keeps the new highest one as well.
  std::uint64_t issueModSeqs(std::size_t count);
  // Before the first flag change of this open: marks the info (keyModSeqOpen).
  void noteModSeqChange();

  VMailboxOwner& account_;  // not owned; the account outlives its open mailboxes
  const std::string name_;
  const std::string fileName_;
  const std::string logName_;
  VLock lock_{"mailbox"};
  std::unique_ptr<VMailboxManager> manager_;
  mutable std::mutex infoMutex_;                     // leaf lock: readers may hold no mailbox lock
  std::optional<VSettings> mailboxInfo_;             // guarded by infoMutex_
  std::vector<std::unique_ptr<mailboxView>> views_;  // guarded by lock_
  std::vector<int> watchers_;                        // guarded by lock_
  std::vector<std::pair<const void*, std::function<void()>>> watcherCalls_;  // guarded by lock_
  bool modSeqOpenMarked_ = false;                                            // guarded by lock_
  VMessageTextCache textCache_;
};
