// The transaction commands that read or mark the view. Each one reads under the mailbox's
// shared lock and answers after releasing it, so a slow client never holds up the writers.

#include "access/VPOPInput.h"

#include <string>

#include "core/VLock.h"
#include "mailbox/VMailbox.h"

namespace {

bool IsMarked(const messageView& entry) {
  return (entry.flags & kMarkedDeleted) != 0;
}

}  // namespace

std::optional<std::size_t> VPOPInput::readMessageNumber() {
  const std::uint32_t number = readNumberFromResponse();
  bool valid = false;
  if (number >= 1 && number <= static_cast<std::uint32_t>(theView_->nSeenMessages())) {
    // Only this session writes the marks, but the view itself is shared with the mailbox.
    VSharedGuard shared(mailbox_->lock());
    valid = !IsMarked(theView_->seenMessages[number - 1]);
  }
  if (!valid) {
    sendResponse(false, tNoSuchMessage);
    return std::nullopt;
  }
  return number - 1;
}

void VPOPInput::statCommand() {
  std::uint64_t count = 0;
  std::uint64_t size = 0;
  {
    VSharedGuard shared(mailbox_->lock());
    for (const messageView& entry : theView_->seenMessages) {
      if (IsMarked(entry)) {
        continue;
      }
      ++count;
      if (entry.deleted == 0) {
        size += mailbox_->getMessageSize(entry.theID);
      }
    }
  }
  sendPositiveResponseWithNumber(count, size);
}

void VPOPInput::listCommand(bool uniqueIDs) {
  if (restOfResponse().empty()) {
    generateListing(uniqueIDs);
    return;
  }
  const std::optional<std::size_t> index = readMessageNumber();
  if (!index) {
    return;
  }
  std::string value;
  {
    VSharedGuard shared(mailbox_->lock());
    const messageView& entry = theView_->seenMessages[*index];
    if (uniqueIDs) {
      value = UniqueID(uidValidity_, entry.theID);
    } else {
      value = std::to_string(entry.deleted != 0 ? 0 : mailbox_->getMessageSize(entry.theID));
    }
  }
  sendPositiveResponseWithNumber(*index + 1, value);
}

bool VPOPInput::generateListing(bool uniqueIDs) {
  std::string lines;
  lines.reserve(1024);
  std::size_t listed = 0;
  {
    VSharedGuard shared(mailbox_->lock());
    for (std::size_t index = 0; index < theView_->seenMessages.size(); ++index) {
      const messageView& entry = theView_->seenMessages[index];
      if (IsMarked(entry)) {
        continue;
      }
      lines += std::to_string(index + 1);
      lines += ' ';
      lines += uniqueIDs ? UniqueID(uidValidity_, entry.theID)
                         : std::to_string(mailbox_->getMessageSize(entry.theID));
      lines += "\r\n";
      ++listed;
    }
  }
  return sendData("+OK " + std::to_string(listed) + " messages\r\n" + lines + ".\r\n");
}

void VPOPInput::deleCommand() {
  const std::optional<std::size_t> index = readMessageNumber();
  if (!index) {
    return;
  }
  std::int32_t uid = 0;
  {
    VSharedGuard shared(mailbox_->lock());
    messageView& entry = theView_->seenMessages[*index];
    entry.flags = static_cast<messageFlags>(entry.flags | kMarkedDeleted);
    uid = entry.theID;
  }
  ++nMarkedDeleted_;
  log(kLogLowLevel, "%d {%d} marked deleted", *index, uid);
  sendResponse(true, tMarkedDeleted);
}

void VPOPInput::rsetCommand() {
  {
    VSharedGuard shared(mailbox_->lock());
    for (messageView& entry : theView_->seenMessages) {
      entry.flags = static_cast<messageFlags>(entry.flags & ~kMarkedDeleted);
    }
  }
  nMarkedDeleted_ = 0;
  log(kLogLowLevel, "markers cleared");
  sendResponse(true, tMarkersCleared);
}

void VPOPInput::lastCommand() {
  std::size_t last = 0;
  {
    VSharedGuard shared(mailbox_->lock());
    for (std::size_t index = theView_->seenMessages.size(); index > 0; --index) {
      if ((theView_->seenMessages[index - 1].flags & kSeen) != 0) {
        last = index;
        break;
      }
    }
  }
  sendPositiveResponseWithNumber(last, tIsLastSeen);
}
