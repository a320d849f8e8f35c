// CREATE, DELETE, RENAME, LIST, LSUB, SUBSCRIBE, UNSUBSCRIBE and STATUS: the commands on
// the account's mailboxes as wholes.

#include "access/VIMAPInput.h"

#include <algorithm>
#include <numeric>

#include "access/VIMAPInput_private.h"
#include "access/VIMAPMessageCopy.h"
#include "access/VIMAPSyntax.h"
#include "accounts/VAccount.h"
#include "core/VLock.h"
#include "core/VUtilities_Text.h"
#include "mailbox/VMailbox.h"
#include "mailbox/VMailboxNames.h"

namespace {

// Copies every message of INBOX into `target` and removes them from INBOX; on failure INBOX
// keeps them all. Messages delivered meanwhile stay in INBOX.
std::optional<std::string> MoveInboxMessages(VAccount& account, std::string_view target) {
  // Both mailboxes are opened before anything moves. If either fails, its status text is returned,
  // INBOX's when both fail.
  VResult<VMailboxHandle> inbox = account.openMailbox(tInboxName);
  VResult<VMailboxHandle> moved = account.openMailbox(target);
  if (!inbox.ok() || !moved.ok()) {
    return (inbox.ok() ? moved : inbox).status().text();
  }
  VMailbox& source = *inbox.value();
  // The view holds only the messages present now, so anything delivered later is neither copied
  // nor removed. A view that cannot be made returns tCannotParse before anything is copied.
  mailboxView* view = source.createView(true);
  if (view == nullptr) {
    return VIMAPInput::tCannotParse;
  }
  // Indexes 0 to n-1 select the whole view; three messages give {0, 1, 2}.
  std::vector<std::size_t> indexes(view->seenMessages.size());
  std::iota(indexes.begin(), indexes.end(), std::size_t{0});
  std::optional<std::string> error = CopyMessages(source, *view, indexes, *moved.value()).error;
  // INBOX is marked and purged only after every copy succeeded.
  if (!error) {
    {
      VSharedGuard shared(source.lock());
      // The flags are set under the mailbox's shared lock; deleteMarkedMessages then removes the
      // marked entries of this view.
      for (messageView& entry : view->seenMessages) {
        entry.flags = static_cast<messageFlags>(entry.flags | kMarkedDeleted);
      }
    }
    if (!source.deleteMarkedMessages(*view).ok()) {
      // An expunge that fails is returned as tNotExpunged, and renameInbox treats it like any
      // other failure.
      error = VIMAPInput::tNotExpunged;
    }
  }
  // Every path that made a view releases it here.
  source.releaseView(view);
  return error;
}

}  // namespace

// CREATE name [(USE (\use))]: CREATE-SPECIAL-USE (RFC 6154 3) gives the new mailbox one
// special use, recorded in its info.
void VIMAPInput::createCommand(VIMAPScanner& scanner) {
  const std::optional<std::string> name = scanner.readMailboxName();
  std::vector<std::string> uses;
  if (name && scanner.checkSymbol('(')) {
    if (!scanner.checkKey("USE") || !scanner.checkSymbol('(')) {
      sendBad(tSyntaxError);
      return;
    }
    while (!scanner.checkSymbol(')')) {
      const std::optional<std::string> use =
          scanner.checkSymbol('\\') ? scanner.readAtom() : std::nullopt;
      if (!use) {
        sendBad(tSyntaxError);
        return;
      }
      uses.push_back("\\" + *use);
    }
    if (!scanner.checkSymbol(')')) {
      sendBad(tSyntaxError);
      return;
    }
  }
  // Syntax errors are answered before the login check.
  if (!name || !scanner.atEnd()) {
    sendBad(tSyntaxError);
    return;
  }
  if (!checkLogin()) {
    return;
  }
  // Only a single use can succeed; two uses, such as (\Drafts \Sent), or an unknown one, such as
  // \Flagged, get NO tUnknownSpecialUse. The test shows "\archive" accepted and later listed as
  // \Archive.
  const std::optional<std::string_view> use =
      uses.size() == 1 ? VAccount::KnownSpecialUse(uses.front()) : std::nullopt;
  if (!uses.empty() && !use) {
    sendNo(tUnknownSpecialUse);
    return;
  }
  // The mailbox is created before its use is recorded. If the reopen below fails, the mailbox
  // stays without a use, and NO is sent.
  const VStatus status = userAccount_->createMailbox(*name);
  if (!status.ok()) {
    sendNo(status.text());
    return;
  }
  if (use) {
    VResult<VMailboxHandle> created = userAccount_->openMailbox(*name);
    if (!created.ok()) {
      sendNo(created.status().text());
      return;
    }
    // The info is written under the mailbox's exclusive lock.
    VExclusiveGuard exclusive(created.value()->lock());
    created.value()->updateInfo(std::string(*use), VAccount::keySpecialUse, true);
  }
  sendOK();
}

void VIMAPInput::deleteCommand(VIMAPScanner& scanner) {
  const std::optional<std::string> name = scanner.readMailboxName();
  if (!name || !scanner.atEnd()) {
    sendBad(tSyntaxError);
    return;
  }
  if (!checkLogin()) {
    return;
  }
  // A folder ("a/") may be deleted too, so only names that can never exist are refused here.
  if (!IsInboxName(*name) && !CheckMailboxName(*name)) {
    sendNo(tMailboxDoesNotExist);
    return;
  }
  const VStatus status = userAccount_->removeMailbox(*name, false);
  status.ok() ? sendOK() : sendNo(status.text());
}

void VIMAPInput::renameCommand(VIMAPScanner& scanner) {
  const std::optional<std::string> oldName = scanner.readMailboxName();
  const std::optional<std::string> newName = oldName ? scanner.readMailboxName() : std::nullopt;
  if (!newName || !scanner.atEnd()) {
    sendBad(tSyntaxError);
    return;
  }
  if (!checkLogin()) {
    return;
  }
  // Names such as "../x" are refused as not existing, as the test shows.
  if (!AcceptableMailboxName(*oldName)) {
    sendNo(tMailboxDoesNotExist);
    return;
  }
  // INBOX in any case goes to renameInbox, so "RENAME inbox INBOX" fails when creating the new
  // name, which already exists.
  if (IsInboxName(*oldName)) {
    renameInbox(*newName);
    return;
  }
  const VStatus status = userAccount_->renameMailbox(*oldName, *newName, true);
  status.ok() ? sendOK() : sendNo(status.text());
}

void VIMAPInput::renameInbox(std::string_view newName) {
  // Moving the messages rather than the file works while INBOX is open, also in this
  // session, and leaves no moment without an INBOX for delivery.
  if (const VStatus created = userAccount_->createMailbox(newName); !created.ok()) {
    sendNo(created.text());
    return;
  }
  // The test shows a quota failure during the copies answered with [OVERQUOTA].
  if (const std::optional<std::string> error = MoveInboxMessages(*userAccount_, newName)) {
    // INBOX still holds every message: the new mailbox goes again.
    if (!userAccount_->removeMailbox(newName, false).ok()) {
      log(kLogFailures, "cannot remove '%s' after a failed INBOX rename", newName);
    }
    sendNo(OverQuota(*error));
    return;
  }
  // If a mailbox is selected, its pending updates go out before OK. With INBOX selected these are
  // the expunges of the moved messages. If reporting fails, no OK follows.
  if (theView_ != nullptr && !reportMailboxUpdates(true)) {
    return;
  }
  sendOK();
}

// Attribute order: `extra` first, then \Noselect or \Marked / \Unmarked, then \HasChildren or
// \HasNoChildren, then the special use.
std::string VIMAPInput::listLine(std::string_view keyword, std::string_view name, bool selectable,
                                 std::string_view extra) const {
  std::string flags(extra);
  const auto add = [&flags](std::string_view flag) {
    flags += flags.empty() ? "" : " ";
    flags += flag;
  };
  // A name with \NonExistent gets neither \Noselect nor a mark. A selectable name whose info
  // cannot be read gets no mark.
  if (!selectable && extra.find("\\NonExistent") == std::string_view::npos) {
    add("\\Noselect");  // which \NonExistent implies (RFC 5258 3.4)
  } else if (const std::optional<VSettings> info = userAccount_->getInfoForMailbox(
                 IsInboxName(name) ? std::string_view(tInboxName) : name)) {
    // \Marked when the mailbox's info holds keyFirstRecent, the key the INBOX test results show
    // for newly stored mail.
    add(info->contains(VMailbox::keyFirstRecent) ? "\\Marked" : "\\Unmarked");
  }
  // CHILDREN (RFC 3348): whether the folder of that name holds anything.
  const std::optional<std::vector<std::string>> below =
      name.empty() ? std::nullopt : userAccount_->listMailboxes("%", name);
  add(below && !below->empty() ? "\\HasChildren" : "\\HasNoChildren");
  // SPECIAL-USE (RFC 6154).
  if (const std::string use = selectable ? userAccount_->specialUseOf(name) : std::string();
      !use.empty()) {
    add(use);
  }
  return ResponseLine("", -1, keyword, "(" + flags + ") \"/\" " + AString(MailboxNameToWire(name)));
}

// The account keeps the special folders' subscriptions in the same list.
static_assert(std::string_view(VIMAPInput::keySubscription) == VAccount::keySubscription);

// Unlike CREATE, the login check comes before the syntax check.
void VIMAPInput::subscribeCommand(VIMAPScanner& scanner, bool subscribe) {
  if (!checkLogin()) {
    return;
  }
  const std::optional<std::string> name = scanner.readMailboxName();
  if (!name || !scanner.atEnd()) {
    sendBad(tSyntaxError);
    return;
  }
  const VSettingsValue* present = userAccount_->options()->find(keySubscription);
  // A subscription option that is not an array is refused before anything is written.
  if (present != nullptr && !present->isArray()) {
    sendBad(tSystemError);
    return;
  }
  // The list is copied, changed and written back whole. Subscribing adds the name only if no equal
  // string is present, so a second SUBSCRIBE is answered OK and keeps one entry. Unsubscribing
  // removes every equal entry. The comparison is case-sensitive, and the name need not exist, like
  // "gone" in the test.
  const bool saved = userAccount_->modifyOptions([&](VSettings& options) {
    VSettingsArray list;
    if (const VSettingsValue* old = options.find(keySubscription); old && old->isArray()) {
      list = *old->asArray();
    }
    auto same = [&](const VSettingsValue& v) { return v.asString() && *v.asString() == *name; };
    if (subscribe && std::none_of(list.begin(), list.end(), same)) {
      list.emplace_back(*name);
    } else if (!subscribe) {
      std::erase_if(list, same);
    }
    options.addArray(std::move(list), keySubscription);
  });
  if (!saved) {
    sendNo(tSystemError);
    return;
  }
  sendTagged("OK", subscribe ? "subscribed" : "unsubscribed");
}

namespace {

// DELETED and DELETED-STORAGE come with QUOTA (RFC 9208).
constexpr std::string_view kStatusItems[] = {"MESSAGES",        "RECENT",       "UNSEEN",
                                             "UIDNEXT",         "UIDVALIDITY",  "DELETED",
                                             "DELETED-STORAGE", "HIGHESTMODSEQ"};

}  // namespace

// The check ignores case. An empty list passes, since all_of over nothing is true.
bool VIMAPInput::StatusItemsKnown(const std::vector<std::string>& items) {
  return std::all_of(items.begin(), items.end(), [](const std::string& item) {
    return std::any_of(std::begin(kStatusItems), std::end(kStatusItems),
                       [&item](std::string_view known) { return EqualStringsNoCase(item, known); });
  });
}

void VIMAPInput::statusCommand(VIMAPScanner& scanner) {
  if (!checkLogin()) {
    return;
  }
  const std::optional<std::string> name = scanner.readMailboxName();
  if (!name || !scanner.checkSymbol('(')) {
    sendBad(tSyntaxError);
    return;
  }
  std::vector<std::string> items;
  // The items are kept as the client typed them; statusData upper-cases each only in its answer.
  while (!scanner.checkSymbol(')')) {
    const std::optional<std::string> item = scanner.readAtom();
    if (!item) {
      sendBad(tSyntaxError);
      return;
    }
    items.push_back(*item);
  }
  if (!scanner.atEnd() || !StatusItemsKnown(items)) {
    sendBad(tSyntaxError);
    return;
  }
  // Checked after the syntax, so a bad name with a good syntax gets NO rather than BAD.
  if (!AcceptableMailboxName(*name)) {
    sendNo(tMailboxDoesNotExist);
    return;
  }
  std::string data;
  std::string error;
  if (!statusData(*name, items, data, error)) {
    sendNo(error);
  } else if (send(ResponseLine("", -1, "STATUS",
                               AString(MailboxNameToWire(*name)) + " (" + data + ")"))) {
    sendOK();
  }
}

// Serves both STATUS and LIST RETURN STATUS. The items are answered in the order given, and a
// repeated item is answered again. On failure `error` gets the text and `data` may be partly
// filled.
bool VIMAPInput::statusData(const std::string& name, const std::vector<std::string>& items,
                            std::string& data, std::string& error) {
  VResult<VMailboxHandle> opened = userAccount_->openMailbox(name);
  if (!opened.ok()) {
    error = opened.status().text();
    return false;
  }
  VMailboxHandle& mailbox = opened.value();
  mailboxView* view = mailbox->createView(true);
  if (view == nullptr) {
    error = tCannotParse;
    return false;
  }
  // After the parse, which issues a new UID validity when the UID counter was missing.
  const std::uint32_t validity = EnsureUIDValidity(*mailbox);
  {
    // The shared lock is held while the flags and sizes of the view are read.
    VSharedGuard shared(mailbox->lock());
    for (const std::string& item : items) {
      std::int64_t value = 0;
      if (EqualStringsNoCase(item, "MESSAGES")) {
        value = view->nSeenMessages();
      } else if (EqualStringsNoCase(item, "RECENT")) {
        value = std::count_if(view->seenMessages.begin(), view->seenMessages.end(),
                              [](const messageView& e) { return (e.flags & kMarkedRecent) != 0; });
      } else if (EqualStringsNoCase(item, "UNSEEN")) {
        value = std::count_if(view->seenMessages.begin(), view->seenMessages.end(),
                              [](const messageView& e) { return (e.flags & kSeen) == 0; });
      } else if (EqualStringsNoCase(item, "UIDNEXT")) {
        // A missing or non-positive counter reads as 1, as the test's empty Sent shows (UIDNEXT
        // 1).
        if (!mailbox->getIntInfo(value, VMailbox::keyUIDNext) || value <= 0) {
          value = 1;
        }
      } else if (EqualStringsNoCase(item, "UIDVALIDITY")) {
        value = validity;
      } else if (EqualStringsNoCase(item, "HIGHESTMODSEQ")) {
        value = static_cast<std::int64_t>(mailbox->highestModSeq());
        session_.condStore = true;  // a CONDSTORE enabling command (RFC 7162)
      } else if (EqualStringsNoCase(item, "DELETED")) {
        value = std::count_if(view->seenMessages.begin(), view->seenMessages.end(),
                              [](const messageView& e) { return (e.flags & kDeleted) != 0; });
      } else if (EqualStringsNoCase(item, "DELETED-STORAGE")) {
        std::uint64_t bytes = 0;
        for (const messageView& entry : view->seenMessages) {
          bytes += (entry.flags & kDeleted) != 0 ? mailbox->getMessageSize(entry.theID) : 0;
        }
        // Rounded up: 1 byte gives 1, 1024 gives 1, 1025 gives 2, and the test's one deleted
        // message of a little over 1500 bytes gives 2.
        value = static_cast<std::int64_t>((bytes + 1023) / 1024);  // in units of 1024 bytes
      }
      // Each pair is "ITEM value", separated by single spaces, e.g. "MESSAGES 1 UNSEEN 0".
      data += (data.empty() ? "" : " ") + UpperCased(item) + " " + std::to_string(value);
    }
  }
  // Reached only after a view was made; the failure paths above had none to release.
  mailbox->releaseView(view);
  return true;
}
