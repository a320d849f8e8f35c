// SELECT, EXAMINE, CLOSE and EXPUNGE, and the reports of what changed in the selected
// mailbox.

#include "access/VIMAPInput.h"

#include <algorithm>

#include "access/VIMAPInput_private.h"
#include "access/VIMAPSyntax.h"
#include "accounts/VAccount.h"
#include "core/VLock.h"
#include "mailbox/VMailbox.h"

// A stored value counts only in 1..UINT32_MAX, so 0 or a value over 32 bits is treated as missing.
// Checking again under the exclusive lock keeps two sessions from issuing different validities for
// one mailbox.
std::uint32_t EnsureUIDValidity(VMailbox& mailbox) {
  std::int64_t validity = 0;
  if (mailbox.getIntInfo(validity, VMailbox::keyUIDValidity) && validity > 0 &&
      validity <= UINT32_MAX) {
    return static_cast<std::uint32_t>(validity);
  }
  VExclusiveGuard exclusive(mailbox.lock());
  // Another session may have stored one meanwhile.
  if (mailbox.getIntInfo(validity, VMailbox::keyUIDValidity) && validity > 0 &&
      validity <= UINT32_MAX) {
    return static_cast<std::uint32_t>(validity);
  }
  const std::uint32_t issued = mailbox.issueUIDValidity();
  mailbox.updateIntInfo(issued, VMailbox::keyUIDValidity, true);
  mailbox.log(kLogProblems, "UID validity was missing; %d issued", issued);
  return issued;
}

// Counts entries in the session's snapshot that carry kMarkedRecent, not messages in the mailbox
// itself.
std::int64_t CountRecent(const mailboxView& view) {
  return std::count_if(view.seenMessages.begin(), view.seenMessages.end(),
                       [](const messageView& e) { return (e.flags & kMarkedRecent) != 0; });
}

// The view is released through the mailbox before the handle is dropped. Clearing canModify keeps
// a later CLOSE or EXPUNGE from removing anything.
void VIMAPInput::closeMailbox() {
  if (theView_ != nullptr) {
    mailbox_->releaseView(theView_);
    theView_ = nullptr;
  }
  mailbox_.reset();
  session_.canModify = session_.examineOnly = false;
}

void VIMAPInput::selectCommand(VIMAPScanner& scanner, bool examineOnly) {
  // A failed SELECT leaves no mailbox selected.
  const bool wasSelected = theView_ != nullptr;
  // Closing comes before the name is parsed, so even a syntax error leaves nothing selected.
  closeMailbox();
  // RFC 7162: what follows belongs to the new mailbox.
  if (wasSelected && session_.qresync &&
      !send(ResponseLine("", -1, "OK", "[CLOSED] mailbox closed"))) {
    return;
  }
  if (!checkLogin()) {
    return;
  }
  const std::optional<std::string> name = scanner.readMailboxName();
  std::optional<VQResyncRequest> resync;
  std::string_view refusal;
  if (!name || !readSelectParameters(scanner, resync, refusal)) {
    sendBad(refusal.empty() ? tSyntaxError : refusal);
    return;
  }
  // Passing false gives a plain NO without TRYCREATE, as fits SELECT.
  std::optional<VMailboxHandle> opened = openNamedMailbox(*name, false);
  if (!opened) {
    return;
  }
  mailbox_ = std::move(opened.value());
  // EXAMINE changes nothing, not even which messages are recent.
  theView_ = mailbox_->createView(examineOnly);
  // Dropping the handle here leaves mailbox_ and theView_ both empty, the same state as after
  // closeMailbox.
  if (theView_ == nullptr) {
    mailbox_.reset();
    sendNo(tCannotParse);
    return;
  }
  // After the parse, which issues a new UID validity when the UID counter was missing.
  const std::uint32_t validity = EnsureUIDValidity(*mailbox_);
  refreshKeywords();
  // Records how many keywords the FLAGS lines name, so collectMailboxUpdates sends FLAGS again
  // only when that count changes.
  session_.keywordsShown = session_.keywordNames.size();
  std::string lines = definedFlagsLines();
  {
    // The snapshot and the mailbox info are read under the shared lock so that no writer changes
    // them between the lines.
    VSharedGuard shared(mailbox_->lock());
    const std::vector<messageView>& seen = theView_->seenMessages;
    lines += ResponseLine("", theView_->nSeenMessages(), "EXISTS", "");
    lines += ResponseLine("", CountRecent(*theView_), "RECENT", "");
    lines +=
        ResponseLine("", -1, "OK", "[UIDVALIDITY " + std::to_string(validity) + "] UIDs valid");
    std::int64_t next = 0;
    if (!mailbox_->getIntInfo(next, VMailbox::keyUIDNext) || next <= 0) {
      // Falls back to the last UID seen plus one, for example 41 gives 42, or 1 for an empty
      // mailbox.
      next = seen.empty() ? 1 : seen.back().theID + 1;
    }
    lines +=
        ResponseLine("", -1, "OK", "[UIDNEXT " + std::to_string(next) + "] predicted next UID");
    const auto unseen = std::find_if(seen.begin(), seen.end(),
                                     [](const messageView& e) { return (e.flags & kSeen) == 0; });
    if (unseen != seen.end()) {
      // Sequence numbers start at 1, so a first unseen entry at index 2 is reported as "3".
      const std::string number = std::to_string(unseen - seen.begin() + 1);
      lines += ResponseLine("", -1, "OK",
                            "[UNSEEN " + number + "] message " + number + " is first unseen");
    }
    lines += ResponseLine(
        "", -1, "OK",
        "[HIGHESTMODSEQ " + std::to_string(mailbox_->highestModSeq()) + "] highest mod-sequence");
    // When the client's UID validity differs, no resync lines are sent and the client gets only
    // the normal responses.
    if (resync && resync->uidValidity == validity) {
      lines += qresyncLines(*resync, next);
    }
  }
  // Set only after every step above has succeeded, so a failed SELECT never leaves the session
  // writable.
  session_.canModify = !examineOnly;
  session_.examineOnly = examineOnly;
  if (send(lines)) {
    sendTagged("OK",
               examineOnly ? "[READ-ONLY] EXAMINE completed" : "[READ-WRITE] SELECT completed");
  }
}

// Marks with kMarkedDeleted each named entry that has \Deleted and is not already gone, and clears
// the mark on every other entry so no mark left over from an earlier call is acted on. With only =
// {0, 2} and \Deleted on entries 0 and 1, only entry 0 is marked.
VStatus VIMAPInput::expungeDeleted(const std::vector<std::size_t>* only) {
  bool any = false;
  {
    // Only this session writes the marks of its own view.
    VSharedGuard shared(mailbox_->lock());
    std::vector<messageView>& seen = theView_->seenMessages;
    // Without a list, every entry counts as named.
    std::vector<bool> named(seen.size(), only == nullptr);
    for (const std::size_t index : only != nullptr ? *only : std::vector<std::size_t>()) {
      named[index] = true;
    }
    for (std::size_t index = 0; index < seen.size(); ++index) {
      messageView& entry = seen[index];
      const bool remove = named[index] && (entry.flags & kDeleted) != 0 && entry.deleted == 0;
      entry.flags = static_cast<messageFlags>(remove ? entry.flags | kMarkedDeleted
                                                     : entry.flags & ~kMarkedDeleted);
      any = any || remove;
    }
  }
  // Nothing marked means the mailbox is not asked to delete anything.
  if (!any) {
    return VStatus::OK();
  }
  const VStatus status = mailbox_->deleteMarkedMessages(*theView_);
  if (!status.ok()) {
    log(kLogFailures, "cannot remove deleted messages: %s", status.text());
  }
  return status;
}

void VIMAPInput::closeCommand() {
  if (!checkSelected()) {
    return;
  }
  // Under EXAMINE nothing is removed, yet the mailbox is still closed and OK sent.
  const VStatus status = session_.canModify ? expungeDeleted() : VStatus::OK();
  closeMailbox();
  // The mailbox is closed even when removal failed; only the reply differs.
  status.ok() ? sendOK() : sendNo(tNotExpunged);
}

void VIMAPInput::uidExpungeCommand(VIMAPScanner& scanner) {
  const std::optional<VIMAPSequenceSet> set = scanner.readSequenceSet();
  if (!set || !scanner.atEnd()) {
    sendBad(tSyntaxError);
    return;
  }
  std::vector<std::size_t> indexes;
  {
    // The set is turned into view indexes while the shared lock is held.
    VSharedGuard shared(mailbox_->lock());
    indexes = resolveSet(*set, true);
  }
  const VStatus status = session_.canModify ? expungeDeleted(&indexes) : VStatus::OK();
  // Removals are reported before the tagged reply. If that write fails, no reply follows.
  if (!reportMailboxUpdates(true)) {
    return;
  }
  status.ok() ? sendOK() : sendNo(tNotExpunged);
}

void VIMAPInput::expungeCommand() {
  if (!checkSelected()) {
    return;
  }
  const VStatus status = session_.canModify ? expungeDeleted() : VStatus::OK();
  if (!reportMailboxUpdates(true)) {
    return;
  }
  status.ok() ? sendOK() : sendNo(tNotExpunged);
}

// Builds the untagged lines for changes to the view. Removals are reported, and dropped from the
// snapshot, only when expunges is true; SEARCH passes false, because EXPUNGE responses are not
// allowed during it.
std::string VIMAPInput::collectMailboxUpdates(bool expunges) {
  std::string lines;
  if (theView_ == nullptr) {
    return lines;
  }
  // The view is this session's own: the mailbox writes it only under the exclusive lock.
  VSharedGuard shared(mailbox_->lock());
  mailboxView& view = *theView_;
  std::vector<messageView>& seen = view.seenMessages;
  // Keywords are reread only when something changed and slots remain free.
  if ((view.hasUpdated != 0 || !view.newMessages.empty()) &&
      session_.keywordNames.size() < kKeywordSlots) {
    refreshKeywords();  // another session may have defined a keyword
  }
  if (session_.keywordNames.size() != session_.keywordsShown) {
    session_.keywordsShown = session_.keywordNames.size();
    lines += definedFlagsLines();
  }
  std::vector<std::uint32_t> vanished;
  if ((expunges && view.hasDeleted != 0) || view.hasUpdated != 0) {
    // From the last message back, so that each number is right at the moment it is sent.
    for (std::size_t index = seen.size(); index-- > 0;) {
      if (seen[index].deleted != 0) {
        if (expunges) {
          // With QRESYNC one VANISHED names them all by UID (RFC 7162).
          if (session_.qresync) {
            vanished.push_back(static_cast<std::uint32_t>(seen[index].theID));
          } else {
            lines += ResponseLine("", static_cast<std::int64_t>(index + 1), "EXPUNGE", "");
          }
          seen.erase(seen.begin() + static_cast<std::ptrdiff_t>(index));
        }
      } else if (seen[index].updated != 0) {
        seen[index].updated = 0;
        const std::string uid =
            session_.qresync ? "UID " + std::to_string(seen[index].theID) + " " : std::string();
        lines += ResponseLine(
            "", static_cast<std::int64_t>(index + 1), "FETCH",
            "(" + uid + "FLAGS " + flagList(seen[index]) + modSeqData(seen[index]) + ")");
      }
    }
  }
  if (!vanished.empty()) {
    // UIDs were gathered from the end, so reversing puts them in ascending order.
    std::reverse(vanished.begin(), vanished.end());
    lines += ResponseLine("", -1, "VANISHED", UIDSetText(vanished));
  }
  // hasDeleted stays set when removals were held back, so a later call with expunges still reports
  // them.
  if (expunges) {
    view.hasDeleted = 0;
  }
  view.hasUpdated = 0;
  if (!view.newMessages.empty()) {
    // New messages are appended after the removals, so EXISTS counts the snapshot as it now
    // stands.
    seen.insert(seen.end(), view.newMessages.begin(), view.newMessages.end());
    view.newMessages.clear();
    lines += ResponseLine("", view.nSeenMessages(), "EXISTS", "");
    lines += ResponseLine("", CountRecent(view), "RECENT", "");
  }
  return lines;
}

bool VIMAPInput::reportMailboxUpdates(bool expunges) {
  const std::string lines = collectMailboxUpdates(expunges);
  // With nothing to report, nothing is written and the result is true.
  return lines.empty() || send(lines);
}
