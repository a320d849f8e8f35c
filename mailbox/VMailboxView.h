#pragma once
// One session's view of a mailbox: the snapshot taken when the view was made, and the
// messages stored since. The owning session reads and changes it under the mailbox's
// shared lock; the mailbox pushes news into every view under its exclusive lock.

#include <cstdint>
#include <vector>

#include "mailbox/VMessageView.h"

struct mailboxView {
  std::uint8_t hasDeleted = 0;            // some entry of seenMessages got `deleted`
  std::uint8_t hasUpdated = 0;            // some entry of seenMessages got `updated`
  std::uint8_t keepsRecent = 0;           // a look that leaves the Recent marks to others
  std::vector<messageView> seenMessages;  // the snapshot, in file order (ascending UIDs)
  std::vector<messageView> newMessages;   // stored after the snapshot, in arrival order

  std::int32_t nSeenMessages() const { return static_cast<std::int32_t>(seenMessages.size()); }
  std::int32_t nNewMessages() const { return static_cast<std::int32_t>(newMessages.size()); }
};
