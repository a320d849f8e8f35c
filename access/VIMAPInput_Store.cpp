// STORE and COPY with their UID forms.

#include "access/VIMAPInput.h"

#include <algorithm>

#include "access/VIMAPInput_private.h"
#include "access/VIMAPMessageCopy.h"
#include "access/VIMAPSyntax.h"
#include "accounts/VAccount.h"
#include "core/VLock.h"
#include "core/VUtilities_Text.h"
#include "mailbox/VMailbox.h"

// Turns a set into indexes into seenMessages. "*" stands for the largest UID (the last entry's) or
// for the message count. For example, with UIDs 1, 3 and 4 where 3 was removed by another session,
// UID set 2:* gives only the index of UID 4, while sequence number 2 still gives index 1. An empty
// view yields no indexes.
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

// Parsing comes first, then the EXAMINE check, then three steps: the set is resolved under a
// shared lock, the flags change outside it, and the reply is built under the lock again.
void VIMAPInput::storeCommand(VIMAPScanner& scanner, bool uids) {
  if (!checkSelected()) {
    return;
  }
  const std::optional<VIMAPSequenceSet> set = scanner.readSequenceSet();
  // RFC 7162: "(UNCHANGEDSINCE n)" between the set and the item.
  std::optional<std::uint64_t> unchangedSince;
  bool good = set.has_value();
  // The parenthesis, if present, must hold UNCHANGEDSINCE, a mod-sequence and ")"; otherwise
  // `good` turns false and the command ends as a syntax error.
  if (good && scanner.checkSymbol('(')) {
    good = scanner.checkKey("UNCHANGEDSINCE");
    unchangedSince = good ? scanner.readModSeq() : std::nullopt;
    good = unchangedSince && scanner.checkSymbol(')');
  }
  // 0 replaces the flags, 1 adds them and -1 removes them.
  int operation = 0;
  if (scanner.checkSymbol('+')) {
    operation = 1;
  } else if (scanner.checkSymbol('-')) {
    operation = -1;
  }
  const std::optional<std::string> item = good ? scanner.readAtom() : std::nullopt;
  const bool silent = item && EqualStringsNoCase(*item, "FLAGS.SILENT");
  VMailbox::VFlagChange change;
  const std::optional<messageFlags> flags = item && (silent || EqualStringsNoCase(*item, "FLAGS"))
                                                ? scanner.readFlagSet(&change.keywords)
                                                : std::nullopt;
  if (!flags || !scanner.atEnd()) {
    sendBad(tSyntaxError);
    return;
  }
  // A syntax error is answered before the EXAMINE check, so BAD takes precedence over NO.
  if (session_.examineOnly) {
    sendNo(tExamineOnly);
    return;
  }
  if (unchangedSince) {
    session_.condStore = true;  // a CONDSTORE enabling command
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
  change.flags = *flags;
  change.operation = operation;
  change.unchangedSince = unchangedSince;
  // This view is told nothing by the mailbox: its answer is built below.
  const VMailbox::VFlagChangeResult result = mailbox_->changeMessageFlags(change, ids, theView_);
  // On refusal no flags or other updates are reported to the client.
  if (result.keywordsRefused) {
    sendNo(tTooManyKeywords);
    return;
  }
  std::string lines;
  refreshKeywords();
  // When the keyword count changed, FLAGS and PERMANENTFLAGS are sent again before the FETCH lines
  // that may use the new names.
  if (session_.keywordNames.size() != session_.keywordsShown) {
    session_.keywordsShown = session_.keywordNames.size();
    lines += definedFlagsLines();
  }
  std::vector<std::uint32_t> modified;
  {
    VSharedGuard shared(mailbox_->lock());
    for (const std::size_t index : indexes) {
      messageView& entry = theView_->seenMessages[index];
      if (entry.deleted != 0) {
        continue;
      }
      // A message whose UNCHANGEDSINCE test failed gets no FETCH line; its UID or sequence number,
      // matching the command's form, goes into the MODIFIED code.
      if (std::find(result.modified.begin(), result.modified.end(), entry.theID) !=
          result.modified.end()) {
        modified.push_back(uids ? static_cast<std::uint32_t>(entry.theID)
                                : static_cast<std::uint32_t>(index + 1));
        continue;
      }
      // With CONDSTORE even a silent STORE reports the new mod-sequences (RFC 7162).
      if (silent && !session_.condStore) {
        continue;
      }
      // `updated` is cleared because this FETCH line carries the message's current flags.
      entry.updated = 0;
      // With a silent STORE under CONDSTORE the data start empty, so " UID 5" or " MODSEQ (9)" may
      // lead; the leading space is then dropped, giving for example "UID 5 MODSEQ (9)".
      std::string data = silent ? "" : "FLAGS " + flagList(entry);
      if (uids) {
        data += (data.empty() ? "UID " : " UID ") + std::to_string(entry.theID);
      }
      data += modSeqData(entry);
      if (data.starts_with(' ')) {
        data.erase(0, 1);
      }
      lines += ResponseLine("", static_cast<std::int64_t>(index + 1), "FETCH", "(" + data + ")");
    }
  }
  // Changes made by other sessions follow this command's own FETCH lines.
  lines += collectMailboxUpdates(false);
  if (!lines.empty() && !send(lines)) {
    return;
  }
  if (!modified.empty()) {
    sendTagged("OK", "[MODIFIED " + UIDSetText(modified) + "] conditional STORE failed");
    return;
  }
  // With UIDs, a message removed since the set was read is one more UID that names nothing.
  (result.allFound && !removed) || silent || uids ? sendOK() : sendNo(tSomeExpunged);
}

// The syntax is checked first, then MOVE is refused on a read-only mailbox, then the target is
// opened.
void VIMAPInput::copyCommand(VIMAPScanner& scanner, bool uids, bool move) {
  if (!checkSelected()) {
    return;
  }
  const std::optional<VIMAPSequenceSet> set = scanner.readSequenceSet();
  const std::optional<std::string> name = set ? scanner.readMailboxName() : std::nullopt;
  if (!name || !scanner.atEnd()) {
    sendBad(tSyntaxError);
    return;
  }
  if (move && !session_.canModify) {
    sendNo(tExamineOnly);
    return;
  }
  // On failure the reply has already been sent, as the TRYCREATE NO in the tests shows.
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
  // If any named message has been removed, nothing is copied; UID sets skip removed messages, so
  // this applies only to sequence numbers.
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
  // The target is released before any reply is written.
  target.reset();
  std::string copyUID;
  if (validity != 0) {
    const std::vector<std::uint32_t> copyUIDs(copied.copyUIDs.begin(), copied.copyUIDs.end());
    copyUID = "[COPYUID " + std::to_string(validity) + " " + UIDSetText(sourceUIDs) + " " +
              UIDSetText(copyUIDs) + "] ";
  }
  if (move && !error) {
    // RFC 6851 3.3: the copies' UIDs come before the expunges of the originals. Should the
    // originals stay, the client sees copies and originals both, and nothing is lost.
    if (!copyUID.empty() && !send(ResponseLine("", -1, "OK", copyUID + "moved"))) {
      return;
    }
    const bool expunged = expungeMoved(indexes).ok();
    // The EXPUNGE lines for the moved messages are sent here, and the tagged reply follows only if
    // that send succeeded.
    if (reportMailboxUpdates(true)) {
      expunged ? sendTagged("OK", "MOVE completed") : sendNo(tNotExpunged);
    }
    return;
  }
  // Pending updates, such as another session's EXPUNGE, go out before the tagged reply, as in "* 2
  // EXPUNGE" preceding the COPYUID OK.
  if (!reportMailboxUpdates(true)) {
    return;
  }
  if (error) {
    reportMailboxFailure(*error);
  } else if (copyUID.empty()) {
    sendOK();
  } else {
    sendTagged("OK", copyUID + "COPY completed");
  }
}

// Clears the deletion mark on every entry and then sets it only on the moved ones, so
// deleteMarkedMessages removes exactly them and leaves other \Deleted messages in place. An empty
// list returns OK without touching the mailbox.
VStatus VIMAPInput::expungeMoved(const std::vector<std::size_t>& indexes) {
  if (indexes.empty()) {
    return VStatus::OK();
  }
  {
    // Only this session writes the marks of its own view.
    VSharedGuard shared(mailbox_->lock());
    std::vector<messageView>& seen = theView_->seenMessages;
    for (messageView& entry : seen) {
      entry.flags = static_cast<messageFlags>(entry.flags & ~kMarkedDeleted);
    }
    for (const std::size_t index : indexes) {
      seen[index].flags = static_cast<messageFlags>(seen[index].flags | kMarkedDeleted);
    }
  }
  const VStatus status = mailbox_->deleteMarkedMessages(*theView_);
  if (!status.ok()) {
    log(kLogFailures, "cannot remove moved messages: %s", status.text());
  }
  return status;
}
