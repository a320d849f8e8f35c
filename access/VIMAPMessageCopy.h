#pragma once
// Copying messages from one mailbox into another, all or nothing: COPY and RENAME INBOX.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

class VMailbox;
struct mailboxView;

// Appends the view's entries at `indexes` to `target` with their stored flags and arrival
// times. The source is read in batches under its shared lock and the target written with
// no source lock held, so a large copy never holds up delivery to the source. On failure
// the copies already made are removed again and the error text is returned; an entry
// removed from the source meanwhile is such a failure.
struct VCopyResult {
  std::optional<std::string> error;    // none: every message was copied
  bool partialCopiesLeft = false;      // the copies made before the failure could not be removed
  std::vector<std::int32_t> copyUIDs;  // on success: the target's UIDs, in the order copied
};
VCopyResult CopyMessages(VMailbox& source, mailboxView& view, std::span<const std::size_t> indexes,
                         VMailbox& target);
