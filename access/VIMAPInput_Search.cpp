// SEARCH at the command level: the keys are read once, then the messages of the view are
// tested in batches, each under the mailbox's shared lock, which is let go between batches so
// that a delivery or another session waiting for the exclusive lock gets its turn (the lock
// prefers writers). The view is the session's own snapshot, so the numbers stay right; a
// message removed meanwhile is passed over. The answer is sent after the last batch.

#include "access/VIMAPInput.h"

#include <algorithm>

#include "access/VIMAPSearch.h"
#include "access/VIMAPSyntax.h"
#include "core/VLock.h"
#include "core/VUtilities_Text.h"
#include "mailbox/VMailbox.h"

namespace {

// Texts are compared as bytes, which serves both.
bool KnownCharset(std::string_view charset) {
  return EqualStringsNoCase(charset, "UTF-8") || EqualStringsNoCase(charset, "US-ASCII");
}

}  // namespace

void VIMAPInput::searchCommand(VIMAPScanner& scanner, bool uids) {
  if (!checkSelected()) {
    return;
  }
  if (scanner.checkKey("CHARSET")) {
    const std::optional<std::string> charset = scanner.readAString();
    if (!charset) {
      sendBad(tSyntaxError);
      return;
    }
    if (!KnownCharset(*charset)) {
      sendNo(tBadCharset);
      return;
    }
  }
  std::string_view refusal;
  std::optional<VSearchKey> keys = ReadSearchKeys(scanner, &refusal);
  if (!keys) {
    sendBad(refusal.empty() ? tSyntaxError : refusal);
    return;
  }
  refreshKeywords();
  ResolveSearchKeywords(*keys, [this](const std::string& name) {
    for (std::size_t bit = 0; bit < session_.keywordNames.size(); ++bit) {
      if (EqualStringsNoCase(session_.keywordNames[bit], name)) {
        return messageKeywords{1} << bit;
      }
    }
    return messageKeywords{0};
  });
  const bool modSeqs = UsesModSeq(*keys);
  session_.condStore = session_.condStore || modSeqs;  // a CONDSTORE enabling command
  std::uint64_t highest = 0;
  // Only this session changes the length of its snapshot.
  const std::vector<messageView>& entries = theView_->seenMessages;
  VSearchMessageTexts texts;
  texts.textKeys = SearchTextKeys(*keys);
  VSearchMessage message;
  message.count = static_cast<std::uint32_t>(entries.size());
  message.largestUID = entries.empty() ? 0 : static_cast<std::uint32_t>(entries.back().theID);
  message.texts = &texts;
  std::string line = "* SEARCH";
  std::size_t index = 0;
  while (index < entries.size() && !abortRequested()) {
    if (index > 0 && searchBatchHook_) {
      searchBatchHook_();
    }
    VSharedGuard shared(mailbox_->lock());
    std::uint64_t bytesRead = 0;
    for (std::size_t tested = 0;
         index < entries.size() && tested < searchBatchMessages_ && bytesRead < kSearchBatchBytes;
         ++index, ++tested) {
      const messageView& entry = entries[index];
      if (entry.deleted != 0) {
        continue;
      }
      const VMessageReader reader = mailbox_->messageReader(entry.theID);
      message.number = static_cast<std::uint32_t>(index + 1);
      message.entry = &entry;
      message.size = mailbox_->getMessageSize(entry.theID);
      message.reader = &reader;
      texts.clear();
      if (SearchMatches(*keys, message)) {
        highest = std::max(highest, entry.modSeq);
        line += " " + std::to_string(uids ? static_cast<std::int64_t>(entry.theID)
                                          : static_cast<std::int64_t>(index + 1));
      }
      bytesRead += keys->isHeavy ? message.size : 0;
    }
  }
  // RFC 7162: the highest mod-sequence of the messages found.
  if (modSeqs && highest > 0) {
    line += " (MODSEQ " + std::to_string(highest) + ")";
  }
  if (send(line + "\r\n") && reportMailboxUpdates(false)) {
    sendOK();
  }
}
