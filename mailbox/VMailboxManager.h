#pragma once
// VMailboxManager: the storage behind one open mailbox, chosen by the mailbox file's
// extension. The base class stands for files of an unknown type: they can be opened, but
// not viewed, read or written. VUnixMailbox ("mbox") is the text mailbox.
//
// Threads: every operation that changes the table or the file is called with the owning
// mailbox's lock held exclusively; getMessageSize and readMessage with it held shared.
// The class operations work on whole files and take no lock.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/VStatus.h"
#include "mailbox/VMailboxView.h"
#include "mailbox/VQueuedMessageSource.h"

class VMailbox;

// One flag change of a STORE: `flags` and `keywords` replace the stored ones (operation 0),
// are added (>0) or removed (<0). With `unchangedSince` (RFC 7162 UNCHANGEDSINCE) a
// message whose mod-sequence is above it is left alone.
struct VFlagUpdate {
  messageFlags flags = 0;
  messageKeywords keywords = 0;
  int operation = 0;
  std::optional<std::uint64_t> unchangedSince;
};

class VMailboxManager {
 public:
  static constexpr std::string_view tUnixMailboxExtension = "mbox";

  // ---- Whole mailbox files -------------------------------------------------------------

  // An empty file with the server's file permissions; an existing file is an error.
  static VStatus createMailboxFile(const std::string& path);
  static VStatus renameMailboxFile(const std::string& oldPath, const std::string& newPath);
  // Deletes the file and adds its size to `deletedSizes` (left alone on failure).
  static VStatus removeMailboxFile(const std::string& path, std::int64_t& deletedSizes);
  // The size of the file, following links; 0 when unknown.
  static std::int64_t calculateMailboxFileSize(const std::string& path);

  // The manager for the file's extension, or the reason it cannot be made (for example
  // "failed to open the mailbox file").
  static VResult<std::unique_ptr<VMailboxManager>> Create(VMailbox& mailbox,
                                                          std::string_view extension);

  explicit VMailboxManager(VMailbox& mailbox) : mailbox_(mailbox) {}
  virtual ~VMailboxManager() = default;
  VMailboxManager(const VMailboxManager&) = delete;
  VMailboxManager& operator=(const VMailboxManager&) = delete;

  // ---- Hooks: the base class answers for a file of an unknown type ---------------------

  // Builds the message table once; true when it exists.
  virtual bool parse() { return false; }
  // Stores a queued message with `headers` in front of its text. Takes the UID and flags
  // from `entry` and sets its internalDate. The file is unchanged when it fails.
  virtual VStatus storeMessage(VQueuedMessageSource& message, std::string_view headers,
                               messageView& entry);
  // Stores the messages of `batch` in order, with one flush for all of them, taking the
  // UID and flags of each from `entries` (one per message) and setting its internalDate.
  // The messages it reports stored are durable; nothing of the others stays in the file.
  virtual VBatchStoreResult storeMessages(std::span<const VQueuedStore> batch,
                                          std::span<messageView> entries);
  // Appends a message text with the UID, flags and arrival time of `entry`.
  virtual VStatus appendMessage(std::string_view text, messageView& entry);
  // Bytes of the stored text; 0 for an unknown UID.
  virtual std::uint64_t getMessageSize(std::int32_t uid) const;
  // Removes the messages that carry kMarkedDeleted in the view's snapshot. On failure the
  // file and the table stay as they were.
  virtual VStatus removeMarkedMessages(const mailboxView& view);
  // A snapshot of the table, or none when there is none.
  virtual std::unique_ptr<mailboxView> createView();
  // Up to `maxLength` bytes of the stored text from `offset`; none at or past its end, for
  // an unknown UID, or when the file cannot be read.
  virtual std::optional<std::string> readMessage(std::int32_t uid, std::uint64_t offset,
                                                 std::uint64_t maxLength);
  // Results of updateFlags.
  static constexpr int kUnknownUID = -1;
  static constexpr int kFlagsUnchanged = 0;
  static constexpr int kFlagsChanged = 1;
  static constexpr int kFlagsNotWritten = -2;  // the file could not be written: nothing changed
  static constexpr int kModifiedSince = 2;     // the mod-sequence was above unchangedSince
  // Combines the update with the stored flags and keywords, stores the result with a new
  // mod-sequence when it differs, and hands the message's flags, keywords and mod-sequence
  // back in `result`.
  virtual int updateFlags(const VFlagUpdate& update, std::int32_t uid, messageView& result);

  bool parsed() const { return parsed_; }
  // The highest mod-sequence given out (RFC 7162 HIGHESTMODSEQ); known once parsed.
  std::uint64_t highestModSeq() const { return highestModSeq_; }
  void raiseHighestModSeq(std::uint64_t modSeq) {
    highestModSeq_ = modSeq > highestModSeq_ ? modSeq : highestModSeq_;
  }
  // The keyword bits the messages carried when the file was parsed.
  messageKeywords keywordsInFile() const { return keywordsInFile_; }

 protected:
  VMailbox& mailbox_;  // not owned; owns this manager
  bool parsed_ = false;
  std::uint64_t highestModSeq_ = 1;
  messageKeywords keywordsInFile_ = 0;
};
