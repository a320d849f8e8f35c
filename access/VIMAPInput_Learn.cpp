// VIMAPInput (Learn): what a user files as spam, or takes back out of the Junk folder, is
// reported to the spam filter's learning service, so its judgement follows the user's.

#include "access/VIMAPInput.h"

#include "core/VLock.h"
#include "core/VUtilities_Text.h"
#include "filter/VSpamLearner.h"
#include "mailbox/VMailbox.h"

namespace {

constexpr std::string_view kJunk = "Junk";
constexpr std::string_view kTrash = "Trash";
// A message larger than this is not reported (filters do not learn from them anyway).
constexpr std::uint64_t kLearnedSizeMax = 2 * 1024 * 1024;

}  // namespace

void VIMAPInput::reportForLearning(std::string_view target, std::span<const std::size_t> indexes) {
  if (!VSpamLearner::enabled() || mailbox_.get() == nullptr) {
    return;
  }
  const bool toJunk = EqualStringsNoCase(target, kJunk);
  const bool fromJunk = EqualStringsNoCase(mailbox_->name(), kJunk);
  if (toJunk == fromJunk || (fromJunk && EqualStringsNoCase(target, kTrash))) {
    return;
  }
  std::vector<std::string> texts;
  {
    VSharedGuard shared(mailbox_->lock());
    for (const std::size_t index : indexes) {
      const messageView& entry = theView_->seenMessages[index];
      if (entry.deleted != 0 || mailbox_->getMessageSize(entry.theID) > kLearnedSizeMax) {
        continue;
      }
      if (std::optional<std::string> text = mailbox_->readMessage(entry.theID, 0, UINT64_MAX)) {
        texts.push_back(std::move(*text));
      }
    }
  }
  log(kLogLowLevel, "%d message(s) reported as %s", static_cast<std::int64_t>(texts.size()),
      toJunk ? "spam" : "ham");
  for (std::string& text : texts) {
    VSpamLearner::report(toJunk, std::move(text));
  }
}
