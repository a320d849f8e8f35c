// Performing what a Sieve script decided for one message: the copies stored (keep,
// fileinto), the messages queued (redirect, vacation), and the address's result (delivered,
// discarded, or rejected with a report to the sender). Stores come first: when one of them
// fails for a while the batch is tried again later, before anything was sent. Whatever
// cannot be done leaves a copy in INBOX.

#include "accounts/VLocal.h"

#include <algorithm>

#include "accounts/VAccount.h"
#include "accounts/VLocalMessageSource.h"
#include "accounts/VMailboxHandle.h"
#include "accounts/VSieveSender.h"
#include "mailbox/VMailbox.h"
#include "mailbox/VSieveAction.h"
#include "mailbox/VSieveAddress.h"
#include "mailbox/VSieveStoredMessage.h"
#include "queue/VHost.h"
#include "queue/VMessage.h"

namespace {

using Kind = VSieveAction::Kind;

// One copy to store: "" is the default place (INBOX, or Junk for marked mail).
struct VSieveStore {
  std::string mailbox;
  bool create = false;
  messageFlags flags = 0;
  std::vector<std::string> keywords;
};

bool IsInbox(std::string_view name) {
  return name.empty() || SieveLower(name) == "inbox";
}

// imap4flags' flags: the system flags as bits, every other name as a keyword. A system flag
// the mailbox does not keep (\Recent) is left out.
void AddFlags(VSieveStore& store, const std::vector<std::string>& flags) {
  static constexpr std::pair<std::string_view, messageFlags> kSystemFlags[] = {
      {"\\seen", kSeen},
      {"\\answered", kAnswered},
      {"\\flagged", kFlagged},
      {"\\draft", kDraft},
      {"\\deleted", kDeleted}};
  for (const std::string& flag : flags) {
    if (flag.starts_with('\\')) {
      const std::string lower = SieveLower(flag);
      for (const auto& [name, bit] : kSystemFlags) {
        if (lower == name) {
          store.flags = static_cast<messageFlags>(store.flags | bit);
        }
      }
    } else if (std::find(store.keywords.begin(), store.keywords.end(), flag) ==
               store.keywords.end()) {
      store.keywords.push_back(flag);
    }
  }
}

// Adds a copy, or merges it with one for the same mailbox: a message is stored once per
// mailbox (RFC 5228 section 2.10.3).
void AddStore(std::vector<VSieveStore>& stores, std::string mailbox, bool create,
              const std::vector<std::string>& flags) {
  if (!mailbox.empty() && IsInbox(mailbox)) {
    mailbox = "INBOX";
  }
  auto same = std::find_if(stores.begin(), stores.end(), [&mailbox](const VSieveStore& store) {
    return store.mailbox == mailbox;
  });
  if (same == stores.end()) {
    stores.push_back({std::move(mailbox), create, 0, {}});
    same = stores.end() - 1;
  }
  same->create = same->create || create;
  AddFlags(*same, flags);
}

// Whether the queued message carries the loop mark of this account.
bool WasRedirectedBy(VLocalMessageSource& source, std::string_view accountAddress) {
  const VSieveStoredMessage message(
      [&source](std::uint64_t offset, std::uint64_t length) -> std::optional<std::string> {
        std::string piece(static_cast<std::size_t>(std::min<std::uint64_t>(length, 65536)), '\0');
        const VResult<std::size_t> got = source.readText(offset, piece.data(), piece.size());
        if (!got.ok() || got.value() == 0) {
          return std::nullopt;
        }
        piece.resize(got.value());
        return piece;
      },
      source.messageSize(), "", "");
  return VSieveSender::WasRedirectedBy(message, accountAddress);
}

}  // namespace

void VLocal::performSieve(VAccount& account, VMailbox& inbox, VHost* host, messageBatch* batch,
                          VLocalMessageSource& source, const VSieveOutcome& outcome, bool toJunk) {
  const std::uint32_t fileID = batch->theMessage->fileID();
  const std::string& name = host->name();
  std::vector<VSieveStore> stores;
  std::vector<const VSieveAction*> redirects;
  std::vector<const VSieveAction*> vacations;
  const VSieveAction* reject = nullptr;
  for (const VSieveAction& action : outcome.actions) {
    switch (action.kind) {
      case Kind::kKeep:
        AddStore(stores, "", false, action.flags);
        break;
      case Kind::kFileinto:
        AddStore(stores, action.target, action.create, action.flags);
        break;
      case Kind::kRedirect:
        redirects.push_back(&action);
        break;
      case Kind::kVacation:
        vacations.push_back(&action);
        break;
      case Kind::kReject:
      case Kind::kEreject:
        reject = &action;
        break;
      case Kind::kDiscard:
        break;
    }
  }
  const std::string accountAddress = AccountAddress(account);
  // Redirects that cannot be made keep the message instead; decided before any store, so
  // that the copy they keep is stored with the others.
  std::vector<const VSieveAction*> sends;
  const bool looped = !redirects.empty() && WasRedirectedBy(source, accountAddress);
  for (const VSieveAction* action : redirects) {
    if (looped) {
      log(kLogFailures, "%f not redirected by (%s) to <%s>: it was redirected by %s before", fileID,
          name, action->target, accountAddress);
    } else if (VStatus admitted = account.admitMessage(); !admitted.ok()) {
      log(kLogFailures, "%f not redirected by (%s) to <%s>: %s", fileID, name, action->target,
          admitted.text());
    } else if (VStatus known = account.admitRecipient(action->target); !known.ok()) {
      log(kLogFailures, "%f not redirected by (%s) to <%s>: %s", fileID, name, action->target,
          known.text());
    } else {
      sends.push_back(action);
      continue;
    }
    if (!action->copy) {
      AddStore(stores, "", false, {});
    }
  }

  // The copies, each in its mailbox; one that cannot go where the script said goes to INBOX.
  const bool marked = toJunk && isMarkedAsJunk(*batch);
  const std::string headers = headersFor(*batch);
  bool inboxStored = false;
  auto storeIn = [&](VMailbox& mailbox, const VSieveStore& store) {
    const VQueuedStore one{&source, headers, store.flags, store.keywords};
    return mailbox.storeMessages(std::span(&one, 1)).status;
  };
  for (const VSieveStore& store : stores) {
    std::string target = store.mailbox.empty() && marked ? tJunkMailbox : store.mailbox;
    VMailboxHandle folder;
    if (!IsInbox(target)) {
      bool isFolder = false;
      if (!account.mailboxExists(target, &isFolder) || isFolder) {
        if (!store.create && !(store.mailbox.empty() && marked)) {
          log(kLogFailures, "%f (%s) has no mailbox '%s' to file into: kept in INBOX", fileID, name,
              target);
        } else if (VStatus created = account.createMailbox(target); !created.ok()) {
          log(kLogFailures, "%f (%s) mailbox '%s' not created: %s; kept in INBOX", fileID, name,
              target, created.text());
        } else {
          log(kLogMajor, "(%s) mailbox '%s' created by the Sieve script", name, target);
        }
      }
      VResult<VMailboxHandle> opened = account.openMailbox(target);
      if (opened.ok()) {
        folder = std::move(opened.value());
      } else if (account.mailboxExists(target, nullptr)) {
        log(kLogFailures, "%f cannot open (%s) '%s': %s; kept in INBOX", fileID, name, target,
            opened.status().text());
      }
    }
    if (folder) {
      const VStatus stored = storeIn(*folder, store);
      if (stored.ok()) {
        log(kLogMajor, "%f delivered to (%s) '%s'", fileID, name, target);
        continue;
      }
      log(kLogFailures, "%f failed to store in (%s) '%s': %s; kept in INBOX", fileID, name, target,
          stored.text());
    }
    if (inboxStored) {
      continue;  // INBOX has its copy already
    }
    const VStatus stored = storeIn(inbox, store);
    if (!stored.ok()) {
      log(kLogFailures, "%f failed to store in (%s)", fileID, name);
      failBatch(batch, host, stored.text());
      return;
    }
    inboxStored = true;
    log(kLogMajor, "%f delivered to (%s)", fileID, name);
  }

  // The messages the script sends.
  const std::uint32_t now = theQueue_->now();
  bool sendFailed = false;
  for (const VSieveAction* action : sends) {
    const VStatus sent = VSieveSender::Redirect(source, action->target, accountAddress, now);
    if (sent.ok()) {
      account.countMessage();
      log(kLogMajor, "%f redirected by (%s) to <%s>", fileID, name, action->target);
    } else {
      log(kLogFailures, "%f not redirected by (%s) to <%s>: %s", fileID, name, action->target,
          sent.text());
      sendFailed = sendFailed || !action->copy;
    }
  }
  for (const VSieveAction* action : vacations) {
    const VStatus sent = VSieveSender::Vacation(action->vacation, now);
    if (sent.ok()) {
      log(kLogMajor, "%f vacation reply of (%s) to <%s>", fileID, name, action->vacation.to);
    } else {
      log(kLogFailures, "%f no vacation reply of (%s) to <%s>: %s", fileID, name,
          action->vacation.to, sent.text());
    }
  }
  if (sendFailed && !inboxStored) {
    const VStatus stored = storeIn(inbox, VSieveStore{});
    if (!stored.ok()) {
      log(kLogFailures, "%f failed to store in (%s)", fileID, name);
      failBatch(batch, host, stored.text());
      return;
    }
    log(kLogMajor, "%f delivered to (%s)", fileID, name);
  }

  if (reject != nullptr) {
    // The failure report of the dequeuer carries the reason to the sender; a message with
    // no return path (a bounce) gets none and is dropped (RFC 5429 section 2.1).
    log(kLogMajor, "%f rejected by the Sieve script of (%s)", fileID, name);
    (void)theQueue_->doneBatch(batch, host, VAddressStatus::kFailed,
                               std::string(tRejectedBySieve) + ": " + reject->target);
    return;
  }
  if (stores.empty() && sends.empty() && !sendFailed) {
    log(kLogMajor, "%f discarded by the Sieve script of (%s)", fileID, name);
    (void)theQueue_->doneBatch(batch, host, VAddressStatus::kDelivered, tDiscardedBySieve);
    return;
  }
  (void)theQueue_->doneBatch(batch, host, VAddressStatus::kDelivered, tDeliveredToUser);
}
