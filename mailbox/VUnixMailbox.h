#pragma once
// VUnixMailbox: the manager of a text mailbox file (extension "mbox"). It keeps the file
// open, builds the message table once, appends messages, hands out texts by offset,
// rewrites a message's flag field in place and removes messages (by truncation, or by
// writing the kept ones to a new file that replaces the old one).
//
// Threads: called with the owning mailbox's lock held (exclusive for changes, shared for
// sizes and reads), so the table needs no lock of its own. `ioLock_` ("io-lock for
// mailbox") serializes the writes to the file descriptor; it is taken inside the mailbox
// lock and the account's service lock is taken inside it. Reads (positioned, under the
// shared mailbox lock) never meet a write and take no io-lock.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/VFileDescriptor.h"
#include "core/VLock.h"
#include "mailbox/VClosedMailboxCache.h"
#include "mailbox/VMailboxManager.h"
#include "mailbox/VMessageElement.h"

class VMailboxTextEncoder;

class VUnixMailbox : public VMailboxManager {
 public:
  static constexpr std::size_t kReadBufferSize = 65536;
  static constexpr std::size_t kCopySlice = 65536;

  // Opens the mailbox's file for reading and writing.
  static VResult<std::unique_ptr<VUnixMailbox>> Open(VMailbox& mailbox);
  // Leaves the table and the mailbox's texts in VClosedMailboxCache for the next open.
  ~VUnixMailbox() override;

  // Takes the table a recent close of the same file left in VClosedMailboxCache when the file
  // is as that close saw it; reads and parses the file otherwise.
  bool parse() override;
  VStatus storeMessage(VQueuedMessageSource& message, std::string_view headers,
                       messageView& entry) override;
  VBatchStoreResult storeMessages(std::span<const VQueuedStore> batch,
                                  std::span<messageView> entries) override;
  VStatus appendMessage(std::string_view text, messageView& entry) override;
  std::uint64_t getMessageSize(std::int32_t uid) const override;
  VStatus removeMarkedMessages(const mailboxView& view) override;
  std::unique_ptr<mailboxView> createView() override;
  std::optional<std::string> readMessage(std::int32_t uid, std::uint64_t offset,
                                         std::uint64_t maxLength) override;
  int updateFlags(const VFlagUpdate& update, std::int32_t uid, messageView& result) override;

  // The file an expunge writes before it replaces the mailbox file (hidden, same folder).
  static std::string TemporaryFileName(const std::string& mailboxPath);

  // While a store writes, a hidden file beside the mailbox holds the file's size before
  // it; a crash leaves that file behind, and the next Open cuts the partial message off (and a
  // backup leaves it out).
  static std::string StoreMarkerName(const std::string& mailboxPath);
  // The file size a store marker holds; `present` tells whether there is a marker at all
  // (an unreadable one gives nullopt).
  static std::optional<std::uint64_t> ReadStoreMarker(const std::string& mailboxPath,
                                                      bool& present);

  // The table as it is (for tests and diagnostics); valid until the next change.
  const std::vector<messageElement>& messages() const { return messages_; }

  // Called with a step name at each point of an expunge where a crash would leave a
  // different state on disk ("copied", "synced", "renamed"). Only tests set it.
  void setFaultHookForTesting(std::function<void(std::string_view)> hook) {
    faultHook_ = std::move(hook);
  }

 private:
  explicit VUnixMailbox(VMailbox& mailbox, VFileDescriptor file);

  // Store (VUnixMailbox_Store.cpp)

  struct VStorePlan {
    std::uint64_t startSize = 0;  // file size before the store
    std::string prefix;           // line completion and separator, written first
    bool completedLine = false;   // the file ended inside a line, which the prefix ends
    std::uint64_t separatorBeg = 0;
    std::uint64_t messageBeg = 0;
    std::int64_t reserved = 0;  // bytes booked against the quota before writing
  };
  // One message of a batch, written but not yet flushed.
  struct VWrittenMessage {
    VStorePlan plan;
    messageElement element;
    std::uint64_t end = 0;  // the file offset after its text
    std::uint64_t headerBytes = 0;
    std::uint64_t escapedLines = 0;
  };
  // Call with ioLock_ held, before the first byte of a store is written.
  VStatus markStore(std::uint64_t startSize);
  // Call with ioLock_ held, once the store is complete or undone.
  void unmarkStore();
  // At open: cuts a store that a crash interrupted, if the marker says there is one.
  static void RecoverInterruptedStore(VMailbox& mailbox, int fd);
  // Call with ioLock_ held. Fills the plan for a new message at the end of the file.
  VStatus planStore(const messageElement& element, std::string_view returnPath, VStorePlan& plan);
  // Call with ioLock_ held. Writes `bytes` at `offset`, advancing it.
  VStatus writeAt(std::uint64_t& offset, std::string_view bytes);
  // Call with ioLock_ held. Writes the stored form of `text` at `offset`, advancing it.
  VStatus writeEncoded(std::string_view text, std::uint64_t& offset);
  // Call with ioLock_ held. Copies the queued text through the encoder.
  VStatus copyMessageIntoMailbox(VQueuedMessageSource& message, VMailboxTextEncoder& encoder,
                                 std::uint64_t& offset);
  // Call with ioLock_ held, the store marker written. Writes one queued message at the end
  // of the file, its size booked against the quota; on failure nothing of it is left.
  VStatus writeQueuedMessage(const VQueuedStore& store, VWrittenMessage& written);
  // Call with ioLock_ held. Flushes and books the new message.
  VStatus completeStore(const VStorePlan& plan, messageElement& element, std::uint64_t end);
  // Call with ioLock_ held, after the flush. Adds the message to the table and books the
  // bytes written beyond the reservation.
  void bookStore(const VStorePlan& plan, messageElement& element, std::uint64_t end);
  // Cuts the file back to `size` and gives `reserved` bytes back to the quota; whether the
  // file could be cut. The store marker is left alone.
  bool cutStore(std::uint64_t size, std::int64_t reserved);
  // Makes what was written durable; a failure is logged. Holding the io-lock.
  bool flushStored();
  void undoStore(const VStorePlan& plan);

  // Service (VUnixMailbox_Service.cpp)

  // Removes the entries marked deleted from the file and the table. Returns true when the
  // file was changed.
  VResult<bool> clean();
  // Call with ioLock_ held. Cuts the file at `newEnd` and keeps the entries before `keep`.
  VStatus cutMailbox(std::size_t keep, std::uint64_t newEnd, std::uint64_t oldSize);
  // Call with ioLock_ held. Writes the unmarked entries (and any bytes after the table)
  // to a new file that then replaces the mailbox file; separators without the extension
  // field get it on the way.
  VStatus rewriteMailbox(std::uint64_t oldSize);
  // Call with ioLock_ held. Copies `length` bytes from `from` of the mailbox file to
  // `to` of `target`, in slices of kCopySlice bytes.
  bool copyFile(std::uint64_t from, std::uint64_t length, int target, std::uint64_t to);
  void faultPoint(std::string_view step) const;

  // The table a close of the unchanged file left behind, when there is one; with the
  // counters checked as a parse checks them.
  bool reuseClosedState();
  void keepClosedState();
  // After the table is built: the mailbox's UID counters stay ahead of `lastUID`, and the
  // highest mod-sequence and the keywords in use are taken from the table.
  void checkCounters(std::int32_t lastUID, bool inventedUIDs);

  const messageElement* findEntry(std::int32_t uid) const;
  messageElement* findEntry(std::int32_t uid);
  std::uint64_t fileSize() const;  // 0 when it cannot be taken

  mutable VLock ioLock_{"io-lock for mailbox"};
  VFileDescriptor fileHandle_;            // guarded by ioLock_
  std::vector<messageElement> messages_;  // guarded by the mailbox lock
  std::function<void(std::string_view)> faultHook_;
  // The parser made up UIDs the file does not hold: the table is not kept past the close.
  bool inventedUIDs_ = false;
  // Around each change the server makes to the file. A file that is no longer the one the
  // table describes before the change was written by someone else: the table serves this
  // open as it always has, but is not kept past the close. After the change, the file's new
  // identity is the one the table describes.
  class VOwnWrite {
   public:
    explicit VOwnWrite(VUnixMailbox& manager);
    ~VOwnWrite();
    VOwnWrite(const VOwnWrite&) = delete;
    VOwnWrite& operator=(const VOwnWrite&) = delete;

   private:
    VUnixMailbox& manager_;
  };
  // The file as the table describes it: taken before a parse reads it, or kept with the
  // table, and after each change the server made. Guarded by the mailbox lock.
  std::optional<VClosedMailboxCache::VFileIdentity> knownIdentity_;
  bool changedBehind_ = false;
};
