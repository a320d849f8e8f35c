// STORE and COPY with their UID forms.

#include "access/VIMAPInput.h"

#include "access/VIMAPInput_private.h"
#include "access/VIMAPMessageCopy.h"
#include "access/VIMAPSyntax.h"
#include "accounts/VAccount.h"
#include "core/VLock.h"
#include "core/VUtilities_Text.h"
#include "mailbox/VMailbox.h"

std::vector<std::size_t> VIMAPInput::resolveSet(const VIMAPSequenceSet& set, bool uids) const {
  const std::vector<messageView>& seen = theView_->seenMessages;
  std::vector<std::size_t> indexes;
  if (seen.empty()) {
    return indexes;
  }
  const auto largest = static_cast<std::uint32_t>(uids ? seen.back().theID : seen.size());
  for (std::size_t index = 0; index < seen.size(); ++index) {
    const auto value = static_cast<std::uint32_t>(uids ? seen[index].theID : index + 1);
    // A UID another session removed names no message any more, and a UID command passes over
    // such UIDs without error; a sequence number keeps its message until the EXPUNGE is sent.
    if (uids && seen[index].deleted != 0) {
      continue;
    }
    if (set.contains(value, largest)) {
      indexes.push_back(index);
    }
  }
  return indexes;
}

void VIMAPInput::storeCommand(VIMAPScanner& scanner, bool uids) {
  if (!checkSelected()) {
    return;
  }
  const std::optional<VIMAPSequenceSet> set = scanner.readSequenceSet();
  int operation = 0;
  if (scanner.checkSymbol('+')) {
    operation = 1;
  } else if (scanner.checkSymbol('-')) {
    operation = -1;
  }
  const std::optional<std::string> item = set ? scanner.readAtom() : std::nullopt;
  const bool silent = item && EqualStringsNoCase(*item, "FLAGS.SILENT");
  const std::optional<messageFlags> flags =
      item && (silent || EqualStringsNoCase(*item, "FLAGS")) ? scanner.readFlagSet() : std::nullopt;
  if (!flags || !scanner.atEnd()) {
    sendBad(tSyntaxError);
    return;
  }
  if (examineOnly_) {
    sendNo(tExamineOnly);
    return;
  }
  std::vector<std::size_t> indexes;
  std::vector<std::int32_t> ids;
  bool removed = false;
  {
    VSharedGuard shared(mailbox_->lock());
    indexes = resolveSet(*set, uids);
    for (const std::size_t index : indexes) {
      const messageView& entry = theView_->seenMessages[index];
      removed = removed || entry.deleted != 0;
      ids.push_back(entry.deleted != 0 ? 0 : entry.theID);
    }
  }
  // This view is told nothing by the mailbox: its answer is built below.
  const bool allFound = mailbox_->updateMessageFlags(flags.value(), operation, ids, theView_);
  std::string lines;
  if (!silent) {
    VSharedGuard shared(mailbox_->lock());
    for (const std::size_t index : indexes) {
      messageView& entry = theView_->seenMessages[index];
      if (entry.deleted != 0) {
        continue;
      }
      entry.updated = 0;
      std::string data = "(FLAGS " + FlagList(entry.flags);
      if (uids) {
        data += " UID " + std::to_string(entry.theID);
      }
      lines += ResponseLine("", static_cast<std::int64_t>(index + 1), "FETCH", data + ")");
    }
  }
  lines += collectMailboxUpdates(false);
  if (!lines.empty() && !send(lines)) {
    return;
  }
  // With UIDs, a message removed since the set was read is one more UID that names nothing.
  (allFound && !removed) || silent || uids ? sendOK() : sendNo(tSomeExpunged);
}

void VIMAPInput::copyCommand(VIMAPScanner& scanner, bool uids) {
  if (!checkSelected()) {
    return;
  }
  const std::optional<VIMAPSequenceSet> set = scanner.readSequenceSet();
  const std::optional<std::string> name = set ? scanner.readAString() : std::nullopt;
  if (!name || !scanner.atEnd()) {
    sendBad(tSyntaxError);
    return;
  }
  std::optional<VMailboxHandle> opened = openNamedMailbox(*name, true);
  if (!opened) {
    return;
  }
  VMailboxHandle target = std::move(opened.value());
  if (target.get() == mailbox_.get()) {
    sendNo(tSameMailbox);
    return;
  }
  std::vector<std::size_t> indexes;
  std::vector<std::uint32_t> sourceUIDs;
  bool removed = false;
  {
    VSharedGuard shared(mailbox_->lock());
    indexes = resolveSet(*set, uids);
    for (const std::size_t index : indexes) {
      const messageView& entry = theView_->seenMessages[index];
      removed = removed || entry.deleted != 0;
      sourceUIDs.push_back(static_cast<std::uint32_t>(entry.theID));
    }
  }
  VCopyResult copied;
  if (removed) {
    copied.error = tSomeDeleted;
  } else {
    copied = CopyMessages(*mailbox_, *theView_, indexes, *target);
  }
  if (copied.partialCopiesLeft) {
    log(kLogFailures, "cannot remove the partial copies from '%s'", *name);
  }
  const std::optional<std::string>& error = copied.error;
  if (!error) {
    reportForLearning(*name, indexes);
  }
  // The copies' UIDs (RFC 4315) spare a synchronizing client a search for them.
  const std::uint32_t validity =
      !error && !copied.copyUIDs.empty() ? EnsureUIDValidity(*target) : 0;
  target.reset();
  if (!reportMailboxUpdates(true)) {
    return;
  }
  if (error) {
    reportMailboxFailure(*error);
  } else if (validity == 0) {
    sendOK();
  } else {
    const std::vector<std::uint32_t> copyUIDs(copied.copyUIDs.begin(), copied.copyUIDs.end());
    sendTagged("OK", "[COPYUID " + std::to_string(validity) + " " + UIDSetText(sourceUIDs) + " " +
                         UIDSetText(copyUIDs) + "] COPY completed");
  }
}
