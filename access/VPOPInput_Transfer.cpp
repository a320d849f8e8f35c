// RETR and TOP. The stored text is read by UID and offset in blocks, each under the
// mailbox's shared lock, and sent with the lock released. A transfer that cannot be
// completed ends the connection without the final ".", so that no client ever takes a
// truncated message for a whole one.

#include "access/VPOPInput.h"

#include <algorithm>
#include <climits>
#include <string>
#include <string_view>
#include <vector>

#include "core/VLock.h"
#include "mailbox/VMailbox.h"
#include "net/VEncodeFileOutput.h"

void VPOPInput::retrCommand(bool top) {
  const std::optional<std::size_t> index = readMessageNumber();
  if (!index) {
    return;
  }
  int topLines = -1;
  if (top) {
    // RFC 1939 requires the count; a sign or a missing count is refused.
    if (scanSpaces() == '-' || restOfResponse().empty()) {
      sendResponse(false, tIncorrectLines);
      return;
    }
    topLines = static_cast<int>(std::min<std::uint32_t>(readNumberFromResponse(), INT_MAX - 1));
  }
  std::int32_t uid = 0;
  bool wasSeen = false;
  bool deleted = false;
  {
    VSharedGuard shared(mailbox_->lock());
    const messageView& entry = theView_->seenMessages[*index];
    uid = entry.theID;
    wasSeen = (entry.flags & kSeen) != 0;
    deleted = entry.deleted != 0;
  }
  if (deleted) {
    sendResponse(false, tMessageDeleted);
    return;
  }
  if (!sendMessage(*index, topLines)) {
    switchStatus(kConnectionLost);
    return;
  }
  if (top) {
    log(kLogMajor, "{%d} retrieved (%d body lines)", uid, topLines);
    return;
  }
  log(kLogMajor, "%d {%d} retrieved", *index, uid);
  if (!wasSeen) {
    const std::int32_t ids[] = {uid};
    if (!mailbox_->updateMessageFlags(kSeen, 1, ids, theView_)) {
      log(kLogProblems, "{%d} cannot be marked seen", uid);
    }
  }
}

bool VPOPInput::sendMessage(std::size_t index, int topLines) {
  // The reply goes out with the first part of the text: a small message takes one write.
  const std::string reply = std::string("+OK ") + tMessageFollows + "\r\n";
  // An idle session holds no transfer buffer, and a small message takes a small one: the
  // buffer is made anew for each transfer, so its size is what it costs.
  std::uint64_t textSize = 0;
  {
    VSharedGuard shared(mailbox_->lock());
    textSize = mailbox_->getMessageSize(theView_->seenMessages[index].theID);
  }
  sendBuffer_.resize(static_cast<std::size_t>(
      std::clamp<std::uint64_t>(reply.size() + textSize + textSize / 8 + kSendBufferSlack,
                                kMinSendBufferSize, kSendBufferSize)));
  // Sent once this much is pending; the rest of the buffer keeps room for a line end.
  const std::size_t sendAt = sendBuffer_.size() - kSendBufferSlack;
  reply.copy(sendBuffer_.data(), reply.size());
  std::size_t pending = reply.size();
  // TOP counts the empty line that ends the header as the first of its lines.
  int budget = topLines + 1;
  int* lineBudget = topLines >= 0 ? &budget : nullptr;
  int endOfLineState = kEncodeLineStart;
  bool inBody = false;
  bool anyText = false;
  char lastTextByte = '\n';
  std::uint64_t offset = 0;
  std::string block;
  bool finished = false;
  while (!finished) {
    if (abortRequested()) {
      return false;
    }
    {
      VSharedGuard shared(mailbox_->lock());
      const messageView& entry = theView_->seenMessages[index];
      const std::uint64_t size = mailbox_->getMessageSize(entry.theID);
      if (entry.deleted != 0) {
        log(kLogProblems, "{%d} removed during its transfer", entry.theID);
        return false;
      }
      if (offset >= size) {
        break;
      }
      std::optional<std::string> read = mailbox_->readMessage(
          entry.theID, offset, std::min<std::uint64_t>(kReadBlockSize, size - offset));
      if (!read || read->empty()) {
        log(kLogProblems, "{%d} cannot be read at offset %d", entry.theID, offset);
        return false;
      }
      block = std::move(*read);
    }
    offset += block.size();
    std::size_t position = 0;
    while (position < block.size()) {
      const std::size_t encoded =
          EncodeFileOutput(block, position, sendBuffer_.data() + pending,
                           sendBuffer_.size() - pending, endOfLineState, &inBody, lineBudget);
      pending += encoded;
      if (encoded > 0) {
        anyText = true;
        lastTextByte = sendBuffer_[pending - 1];
      }
      if (lineBudget != nullptr && budget <= 0) {
        finished = true;
        break;
      }
      if (pending >= sendAt) {
        if (!writeData(sendBuffer_.data(), pending, kWriteTimeOut)) {
          return false;
        }
        pending = 0;
      }
    }
  }
  // An empty text stays empty; a last line without its line end gets one before the ".".
  // They go with the last block, unless TOP stopped with the buffer full.
  constexpr std::size_t kEndMax = 5;
  if (pending + kEndMax > sendBuffer_.size()) {
    if (!writeData(sendBuffer_.data(), pending, kWriteTimeOut)) {
      return false;
    }
    pending = 0;
  }
  if (anyText && lastTextByte != '\n') {
    pending += std::string_view("\r\n").copy(sendBuffer_.data() + pending, 2);
  }
  pending += std::string_view(".\r\n").copy(sendBuffer_.data() + pending, 3);
  const bool sent = writeData(sendBuffer_.data(), pending, kWriteTimeOut);
  // Between transfers a session holds no buffer.
  std::vector<char>().swap(sendBuffer_);
  return sent;
}
