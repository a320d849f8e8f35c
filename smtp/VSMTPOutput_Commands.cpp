// The recipients of a batch and the message text.

#include "smtp/VSMTPOutput.h"

#include <vector>

#include "net/VEncodeFileOutput.h"
#include "queue/VMessage.h"
#include "smtp/VSMTPOutput_private.h"
#include "smtp/VSMTPSyntax.h"

namespace {

// Builds the DSN NOTIFY parameter with the flags in a fixed order (FAILURE, SUCCESS, DELAY),
// joined by commas; with no flag set it gives NEVER. For example, failure and delay set give "
// NOTIFY=FAILURE,DELAY".
std::string NotifyOption(const addressOptions& options) {
  std::string list;
  auto add = [&list](std::string_view word) {
    if (!list.empty()) {
      list += ',';
    }
    list += word;
  };
  if (options.receiptOnFailure) {
    add("FAILURE");
  }
  if (options.receiptOnDelivery) {
    add("SUCCESS");
  }
  if (options.receiptOnDelay) {
    add("DELAY");
  }
  return " NOTIFY=" + (list.empty() ? std::string("NEVER") : list);
}

}  // namespace

bool VSMTPOutput::sendAddresses() {
  bool ok = true;
  VAddress* address = theBatch_->addresses.head();
  while (address != nullptr) {
    // The next address is taken before this one is handled because delayOrRejectAddress may remove
    // the current address from the batch list.
    VAddress* next = VBatchAddressList::next(address);
    std::string options;
    if (supportsDSN_) {
      options = NotifyOption(address->options());
      if (!address->originalRecipient().empty()) {
        options += " ORCPT=" + EncodeOriginalRecipient(address->originalRecipient());
      }
    } else if (address->options().receiptOnDelivery) {
      // The relay cannot confirm delivery: the sender hears that the message left us.
      addressOptions relayed = address->options();
      relayed.receiptOnRelay = true;
      address->setOptions(relayed);
    }
    // An abort, a failed write or a missing reply stops the loop with false; addresses already set
    // aside for retry are still re-enqueued below.
    if (abortRequested() || !sendCommand("RCPT TO:", address->address(), true, options) ||
        !readResponseLines(VReplyWait::kCommand)) {
      ok = false;
      break;
    }
    // Any code outside 250-259 is not an acceptance: a 4xx reply may delay the address, and
    // anything else fails it.
    if (respCode_ < 250 || respCode_ > 259) {
      delayOrRejectAddress(address);
    }
    address = next;
  }
  // Runs after a normal end and after a break, so addresses set aside for a later attempt always
  // go back to the queue.
  reenqueueDelayedAddresses();
  return ok;
}

bool VSMTPOutput::sendMessageBody() {
  if (abortRequested()) {
    return false;
  }
  VMessage& message = *theBatch_->theMessage;
  if (!message.openFile()) {
    log(kLogCrashesOnly, "%f failed to open", message.fileID());
    return false;
  }
  std::vector<char> fileBuffer(kFileBufferSize);
  std::vector<char> sendBuffer(kSendBufferSize);
  std::size_t pending = 0;
  // lineState is carried across file blocks and buffer flushes, so a line split between two reads
  // is encoded as one line; at the end it decides whether a CRLF is needed before the dot.
  int lineState = kEncodeLineStart;
  bool ok = true;
  std::uint64_t offset = message.messageOffset();
  const std::uint64_t end = message.fileSize();
  while (ok && offset < end && !abortRequested()) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(end - offset, kFileBufferSize));
    std::size_t got = 0;
    // A read that returns zero bytes counts as a failure; otherwise a file shorter than fileSize
    // would loop forever.
    if (!message.readFile(offset, fileBuffer.data(), want, &got) || got == 0) {
      log(kLogCrashesOnly, "%f failed to read at %d", message.fileID(),
          static_cast<std::int64_t>(offset));
      ok = false;
      break;
    }
    offset += got;
    const std::string_view block(fileBuffer.data(), got);
    std::size_t position = 0;
    // The whole block is converted, the buffer emptied as often as it fills.
    while (ok && position < block.size()) {
      const std::size_t before = position;
      pending += EncodeFileOutput(block, position, sendBuffer.data() + pending,
                                  sendBuffer.size() - pending, lineState);
      // The buffer counts as full when the converter made no progress or fewer than 2 bytes are
      // free. The second condition flushes only while more of the file remains, so the last part
      // stays pending and goes out in one write together with the final dot.
      const bool full = position == before || pending + 2 > sendBuffer.size();
      if (full || (pending >= kFileBufferSize && offset < end)) {
        ok = writeData(sendBuffer.data(), pending, dataBlockSeconds());
        pending = 0;
      }
    }
    // After each block, the channel checks whether the host's waiting batches call for a parallel
    // channel.
    tryToCreateParallelChannel();
  }
  message.closeFile();
  if (!ok || abortRequested()) {
    // Never the final dot after a text that did not come whole: the caller drops the
    // connection, so the relay discards the transaction instead of delivering a part.
    return false;
  }
  // The ending is the leftover bytes, plus CRLF if the text stopped mid-line, plus the dot line:
  // text ending in "abc" becomes "abc\r\n.\r\n".
  std::string ending(sendBuffer.data(), pending);
  if (lineState == kEncodeMidLine) {
    ending += "\r\n";
  }
  ending += ".\r\n";
  return writeData(ending, dataBlockSeconds());
}
