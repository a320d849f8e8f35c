// SEARCH at the command level.

#include "access/VIMAPInput.h"

#include <algorithm>
#include <functional>

#include "access/VIMAPSyntax.h"
#include "core/VLock.h"
#include "mailbox/VMailbox.h"

void VIMAPInput::searchCommand(VIMAPScanner& scanner, bool uids) {
  if (!checkSelected()) {
    return;
  }
  using VKey = std::function<bool(std::size_t index, const messageView&)>;
  std::vector<VKey> keys;
  auto flagKey = [](messageFlags flag, bool set) {
    return VKey(
        [flag, set](std::size_t, const messageView& e) { return ((e.flags & flag) != 0) == set; });
  };
  struct VFlagKey {
    const char* name;
    messageFlags flag;
    bool set;
  };
  static constexpr VFlagKey kFlagKeys[] = {
      {"ANSWERED", kAnswered, true},   {"UNANSWERED", kAnswered, false},
      {"DELETED", kDeleted, true},     {"UNDELETED", kDeleted, false},
      {"DRAFT", kDraft, true},         {"UNDRAFT", kDraft, false},
      {"FLAGGED", kFlagged, true},     {"UNFLAGGED", kFlagged, false},
      {"SEEN", kSeen, true},           {"UNSEEN", kSeen, false},
      {"RECENT", kMarkedRecent, true}, {"OLD", kMarkedRecent, false},
  };
  const std::uint32_t largestUID =
      theView_->seenMessages.empty()
          ? 0
          : static_cast<std::uint32_t>(theView_->seenMessages.back().theID);
  const auto count = static_cast<std::uint32_t>(theView_->seenMessages.size());
  while (!scanner.atEnd()) {
    if (scanner.checkKey("ALL")) {
      continue;
    }
    if (scanner.checkKey("NEW")) {
      keys.push_back(flagKey(kMarkedRecent, true));
      keys.push_back(flagKey(kSeen, false));
      continue;
    }
    bool matched = false;
    for (const VFlagKey& key : kFlagKeys) {
      if (scanner.checkKey(key.name)) {
        keys.push_back(flagKey(key.flag, key.set));
        matched = true;
        break;
      }
    }
    if (matched) {
      continue;
    }
    const bool byUID = scanner.checkKey("UID");
    const std::optional<VIMAPSequenceSet> set = scanner.readSequenceSet();
    if (!set) {
      sendBad(tSyntaxError);
      return;
    }
    keys.push_back([set = *set, byUID, largestUID, count](std::size_t index, const messageView& e) {
      return byUID ? set.contains(static_cast<std::uint32_t>(e.theID), largestUID)
                   : set.contains(static_cast<std::uint32_t>(index + 1), count);
    });
  }
  std::string line = "* SEARCH";
  {
    VSharedGuard shared(mailbox_->lock());
    for (std::size_t index = 0; index < theView_->seenMessages.size(); ++index) {
      const messageView& entry = theView_->seenMessages[index];
      if (entry.deleted == 0 &&
          std::all_of(keys.begin(), keys.end(), [&](const VKey& k) { return k(index, entry); })) {
        line += " " + std::to_string(uids ? static_cast<std::int64_t>(entry.theID)
                                          : static_cast<std::int64_t>(index + 1));
      }
    }
  }
  if (send(line + "\r\n") && reportMailboxUpdates(false)) {
    sendOK();
  }
}
