// Mail a check or a mail filter marked as spam goes to the account's "Junk" folder, made
// when it is missing, so the inbox stays clean and the user still finds it. An account
// whose "SpamToJunk" is NO gets it in the inbox.

#include "accounts/VLocal.h"

#include <algorithm>

#include "accounts/VAccount.h"
#include "accounts/VLocalMessageSource.h"
#include "core/VUtilities_Text.h"
#include "queue/VHost.h"
#include "queue/VMessage.h"

namespace {

// The mark is looked for in this much of the header block: the checks put it at the top.
constexpr std::size_t kJunkMarkScan = 16 * 1024;

std::string_view Trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
    text.remove_prefix(1);
  }
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
    text.remove_suffix(1);
  }
  return text;
}

}  // namespace

bool VLocal::IsMarkedAsJunk(std::string_view headerText) {
  std::size_t position = 0;
  while (position < headerText.size()) {
    const std::size_t end = headerText.find('\n', position);
    const std::string_view line =
        headerText.substr(position, end == std::string_view::npos ? end : end - position);
    if (Trimmed(line).empty()) {
      break;  // the end of the header block
    }
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      const std::string name = LowerCased(Trimmed(line.substr(0, colon)));
      const std::string value = LowerCased(Trimmed(line.substr(colon + 1)));
      if ((name == "x-spam" || name == "x-spam-flag") && value == "yes") {
        return true;
      }
    }
    if (end == std::string_view::npos) {
      break;
    }
    position = end + 1;
  }
  return false;
}

bool VLocal::isMarkedAsJunk(const messageBatch& batch) const {
  VLocalMessageSource source(batch.theMessage);
  std::string head(kJunkMarkScan, '\0');
  const VResult<std::size_t> read = source.isOpen()
                                        ? source.readText(0, head.data(), head.size())
                                        : VResult<std::size_t>(VStatus::Error("not open"));
  if (!read.ok()) {
    return false;  // the inbox delivery reports the error
  }
  head.resize(read.value());
  return IsMarkedAsJunk(head);
}

std::vector<messageBatch*> VLocal::deliverJunk(VAccount& account, VHost* host,
                                               const std::vector<messageBatch*>& due) {
  std::vector<messageBatch*> rest;
  VMailboxHandle junk;  // opened at the first marked message
  for (messageBatch* batch : due) {
    if (!isMarkedAsJunk(*batch)) {
      rest.push_back(batch);
      continue;
    }
    if (!junk) {
      bool isFolder = false;
      if (!account.mailboxExists(tJunkMailbox, &isFolder)) {
        const VStatus created = account.createMailbox(tJunkMailbox);
        if (created.ok()) {
          log(kLogMajor, "(%s) %s created for mail marked as spam", host->name(), tJunkMailbox);
          // Subscribed, or clients that show subscribed folders only would not show it.
          (void)account.subscribeMailboxes({tJunkMailbox});
        }
      }
      VResult<VMailboxHandle> opened = account.openMailbox(tJunkMailbox);
      if (!opened.ok()) {
        log(kLogFailures, "cannot open (%s) %s: %s", host->name(), tJunkMailbox,
            opened.status().text());
        rest.push_back(batch);  // the inbox, then
        continue;
      }
      junk = std::move(opened.value());
    }
    const VStatus stored = storeBatch(*junk, *batch, headersFor(*batch));
    if (!stored.ok()) {
      log(kLogFailures, "%f failed to store in (%s) %s", batch->theMessage->fileID(), host->name(),
          tJunkMailbox);
      failBatch(batch, host, stored.text());
      continue;
    }
    log(kLogMajor, "%f delivered to (%s) %s", batch->theMessage->fileID(), host->name(),
        tJunkMailbox);
    (void)theQueue_->doneBatch(batch, host, VAddressStatus::kDelivered, tDeliveredToUser);
  }
  return rest;
}
