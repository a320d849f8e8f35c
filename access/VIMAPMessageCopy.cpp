/*
 * Copies entries of one mailbox's view into another in batches: each entry's text, stored flags,
 * arrival time and keyword names are read under the source's shared lock, and a batch is appended
 * to the target once it holds 50 messages, passes the byte cap, or the entries run out. After a
 * failed read or append, the copies made so far are marked deleted in a new view of the target and
 * expunged; only a copy without error returns the new UIDs.
 */
#include "access/VIMAPMessageCopy.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "access/VIMAPInput.h"
#include "access/VIMAPSyntax.h"
#include "core/VLock.h"
#include "mailbox/VMailbox.h"

namespace {

// At most this many messages, or this many bytes, are read before they are written out.
constexpr std::size_t kCopyBatchMessages = 50;
// A batch is written once its bytes exceed this, so a single message larger than the cap is
// written as a batch of its own.
constexpr std::size_t kCopyBatchBytes = 1048575;

struct VCopiedMessage {
  std::string text;
  messageFlags flags = 0;
  std::uint32_t internalDate = 0;
  std::vector<std::string> keywords;  // by name: each mailbox numbers its own
};

// One source entry read under the shared lock, or the reason it cannot be copied.
std::optional<std::string> ReadEntry(VMailbox& source, const messageView& entry,
                                     const std::vector<std::string>& keywordNames,
                                     VCopiedMessage& message) {
  // The guard lives only for this one entry, so the lock is dropped between entries and before any
  // append.
  VSharedGuard shared(source.lock());
  if (entry.deleted != 0) {
    return VIMAPInput::tSomeDeleted;
  }
  std::optional<std::string> text = source.readMessage(entry.theID, 0, UINT64_MAX);
  // A failed read is an error only when the message has bytes; an empty message is copied as empty
  // text.
  if (!text && source.getMessageSize(entry.theID) != 0) {
    return VIMAPInput::tReadFailed;
  }
  message = VCopiedMessage{text.value_or(std::string()),
                           static_cast<messageFlags>(entry.flags & kIMAPStoredFlags),
                           entry.internalDate,
                           {}};
  // Bit i of entry.keywords stands for keywordNames[i]; names beginning with a backslash are
  // skipped, so only keywords travel by name.
  for (std::size_t bit = 0; bit < keywordNames.size(); ++bit) {
    if ((entry.keywords & (messageKeywords{1} << bit)) != 0 &&
        !keywordNames[bit].starts_with('\\')) {
      message.keywords.push_back(keywordNames[bit]);
    }
  }
  return std::nullopt;
}

// Removes the messages with these UIDs from `target` again.
bool RemoveCopies(VMailbox& target, const std::vector<std::int32_t>& copies) {
  // The marks are set in a view of its own and expunged through it; a missing view or a failed
  // expunge leaves the copies in place and reports false.
  mailboxView* view = target.createView(true);
  if (view == nullptr) {
    return false;
  }
  {
    VSharedGuard shared(target.lock());
    for (messageView& entry : view->seenMessages) {
      if (std::find(copies.begin(), copies.end(), entry.theID) != copies.end()) {
        entry.flags = static_cast<messageFlags>(entry.flags | kMarkedDeleted);
      }
    }
  }
  const bool removed = target.deleteMarkedMessages(*view).ok();
  target.releaseView(view);
  return removed;
}

}  // namespace

VCopyResult CopyMessages(VMailbox& source, mailboxView& view, std::span<const std::size_t> indexes,
                         VMailbox& target) {
  VCopyResult result;
  std::optional<std::string>& error = result.error;
  std::vector<std::int32_t> copies;
  std::vector<VCopiedMessage> batch;
  std::size_t batchBytes = 0;
  const std::vector<std::string> keywordNames = source.keywordNames();
  // The loop runs one step past the last index, reading nothing, so that the last partial batch is
  // written; with no indexes that step writes nothing and the result is an empty success.
  for (std::size_t next = 0; !error && next <= indexes.size(); ++next) {
    if (next < indexes.size()) {
      VCopiedMessage message;
      error = ReadEntry(source, view.seenMessages[indexes[next]], keywordNames, message);
      if (error) {
        break;
      }
      batchBytes += message.text.size();
      batch.push_back(std::move(message));
    }
    const bool last = next == indexes.size();
    if (batch.size() < kCopyBatchMessages && batchBytes <= kCopyBatchBytes && !last) {
      continue;
    }
    for (const VCopiedMessage& message : batch) {
      std::int32_t newID = 0;
      const VStatus status = target.appendMessage(message.text, message.flags, message.internalDate,
                                                  &newID, message.keywords);
      if (!status.ok()) {
        error = status.text();
        break;
      }
      copies.push_back(newID);
    }
    batch.clear();
    batchBytes = 0;
  }
  // A failure before any append has nothing to remove; copyUIDs stays empty on every failure.
  if (error && !copies.empty()) {
    result.partialCopiesLeft = !RemoveCopies(target, copies);
  } else if (!error) {
    result.copyUIDs = std::move(copies);
  }
  return result;
}
