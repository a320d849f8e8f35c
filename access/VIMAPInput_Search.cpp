// SEARCH at the command level: the keys are read once, then every message of the view is
// tested under the mailbox's shared lock; the answer is sent after the lock is released.

#include "access/VIMAPInput.h"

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
  const std::optional<VSearchKey> keys = ReadSearchKeys(scanner);
  if (!keys) {
    sendBad(tSyntaxError);
    return;
  }
  std::string line = "* SEARCH";
  {
    VSharedGuard shared(mailbox_->lock());
    const std::vector<messageView>& entries = theView_->seenMessages;
    VSearchMessage message;
    message.count = static_cast<std::uint32_t>(entries.size());
    message.largestUID = entries.empty() ? 0 : static_cast<std::uint32_t>(entries.back().theID);
    for (std::size_t index = 0; index < entries.size(); ++index) {
      const messageView& entry = entries[index];
      if (entry.deleted != 0) {
        continue;
      }
      const VMessageReader reader = mailbox_->messageReader(entry.theID);
      message.number = static_cast<std::uint32_t>(index + 1);
      message.entry = &entry;
      message.size = mailbox_->getMessageSize(entry.theID);
      message.reader = &reader;
      if (SearchMatches(*keys, message)) {
        line += " " + std::to_string(uids ? static_cast<std::int64_t>(entry.theID)
                                          : static_cast<std::int64_t>(index + 1));
      }
    }
  }
  if (send(line + "\r\n") && reportMailboxUpdates(false)) {
    sendOK();
  }
}
