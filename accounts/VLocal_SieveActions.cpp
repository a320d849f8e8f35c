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

// What the outcome asks for, sorted: the copies to store, the messages to send, the reject.
struct VSievePlan {
  std::vector<VSieveStore> stores;
  std::vector<const VSieveAction*> redirects;
  std::vector<const VSieveAction*> vacations;
  const VSieveAction* reject = nullptr;
};

VSievePlan PlanOf(const VSieveOutcome& outcome) {
  VSievePlan plan;
  for (const VSieveAction& action : outcome.actions) {
    switch (action.kind) {
      case Kind::kKeep:
        AddStore(plan.stores, "", false, action.flags);
        break;
      case Kind::kFileinto:
        AddStore(plan.stores, action.target, action.create, action.flags);
        break;
      case Kind::kRedirect:
        plan.redirects.push_back(&action);
        break;
      case Kind::kVacation:
        plan.vacations.push_back(&action);
        break;
      case Kind::kReject:
      case Kind::kEreject:
        plan.reject = &action;
        break;
      case Kind::kDiscard:
        break;
    }
  }
  return plan;
}

// The redirects that may go: not a loop, within the account's budget of redirects (apart
// from what its owner submits: strangers' mail must not use that up). One that may not keeps
// the message instead (unless it was a :copy); decided before any store, so that this copy
// is stored with the others.
std::vector<const VSieveAction*> AdmitRedirects(const VLocal& module, VAccount& account,
                                                VLocalMessageSource& source, std::string_view name,
                                                std::uint32_t fileID, VSievePlan& plan) {
  std::vector<const VSieveAction*> admitted;
  const std::string accountAddress = VLocal::AccountAddress(account);
  const bool looped = !plan.redirects.empty() && WasRedirectedBy(source, accountAddress);
  for (const VSieveAction* action : plan.redirects) {
    std::string refusal;
    if (looped) {
      refusal = "it was redirected by " + accountAddress + " before";
    } else if (VStatus budget = account.admitAutomatic(VAccount::AutomaticMessage::kRedirect);
               !budget.ok()) {
      refusal = budget.text();
    } else {
      admitted.push_back(action);
      continue;
    }
    module.log(kLogFailures, "%f not redirected by (%s) to <%s>: %s", fileID, name, action->target,
               refusal);
    if (!action->copy) {
      AddStore(plan.stores, "", false, {});
    }
  }
  return admitted;
}

// The open mailbox `target` (made first when missing and the copy asks for it), or none for
// INBOX, with the reason logged.
VMailboxHandle OpenTarget(const VLocal& module, VAccount& account, const std::string& target,
                          bool create, std::string_view name, std::uint32_t fileID) {
  bool isFolder = false;
  if (!account.mailboxExists(target, &isFolder) || isFolder) {
    if (!create) {
      module.log(kLogFailures, "%f (%s) has no mailbox '%s' to file into: kept in INBOX", fileID,
                 name, target);
      return {};
    }
    if (VStatus created = account.createMailbox(target); !created.ok()) {
      module.log(kLogFailures, "%f (%s) mailbox '%s' not created: %s; kept in INBOX", fileID, name,
                 target, created.text());
      return {};
    }
    module.log(kLogMajor, "(%s) mailbox '%s' created by the Sieve script", name, target);
  }
  VResult<VMailboxHandle> opened = account.openMailbox(target);
  if (!opened.ok()) {
    module.log(kLogFailures, "%f cannot open (%s) '%s': %s; kept in INBOX", fileID, name, target,
               opened.status().text());
    return {};
  }
  return std::move(opened.value());
}

}  // namespace

void VLocal::performSieve(VAccount& account, VMailbox& inbox, VHost* host, messageBatch* batch,
                          VLocalMessageSource& source, const VSieveOutcome& outcome, bool toJunk) {
  const std::uint32_t fileID = batch->theMessage->fileID();
  const std::string& name = host->name();
  VSievePlan plan = PlanOf(outcome);
  const std::vector<const VSieveAction*> sends =
      AdmitRedirects(*this, account, source, name, fileID, plan);

  // The copies, each in its mailbox; one that cannot go where the script said goes to INBOX.
  // Marked mail's default place is Junk, as without a script.
  const bool marked = toJunk && isMarkedAsJunk(*batch);
  const std::string headers = headersFor(*batch);
  bool inboxStored = false;
  auto storeIn = [&](VMailbox& mailbox, const VSieveStore& store) {
    const VQueuedStore one{&source, headers, store.flags, store.keywords};
    return mailbox.storeMessages(std::span(&one, 1)).status;
  };
  // Stores into INBOX once; false when the batch failed (and was handed back).
  auto storeInInbox = [&](const VSieveStore& store) {
    if (inboxStored) {
      return true;
    }
    const VStatus stored = storeIn(inbox, store);
    if (!stored.ok()) {
      log(kLogFailures, "%f failed to store in (%s)", fileID, name);
      failBatch(batch, host, stored.text());
      return false;
    }
    inboxStored = true;
    log(kLogMajor, "%f delivered to (%s)", fileID, name);
    return true;
  };
  for (const VSieveStore& store : plan.stores) {
    const bool toDefault = store.mailbox.empty();
    const std::string target = toDefault && marked ? tJunkMailbox : store.mailbox;
    if (!IsInbox(target)) {
      VMailboxHandle folder =
          OpenTarget(*this, account, target, store.create || toDefault, name, fileID);
      if (folder) {
        const VStatus stored = storeIn(*folder, store);
        if (stored.ok()) {
          log(kLogMajor, "%f delivered to (%s) '%s'", fileID, name, target);
          continue;
        }
        log(kLogFailures, "%f failed to store in (%s) '%s': %s; kept in INBOX", fileID, name,
            target, stored.text());
      }
    }
    if (!storeInInbox(store)) {
      return;  // nothing sent yet: the retry does it all
    }
  }

  // The messages the script sends.
  const std::uint32_t now = theQueue_->now();
  bool sendFailed = false;
  for (const VSieveAction* action : sends) {
    const VStatus sent =
        VSieveSender::Redirect(source, action->target, AccountAddress(account), now);
    if (sent.ok()) {
      log(kLogMajor, "%f redirected by (%s) to <%s>", fileID, name, action->target);
    } else {
      log(kLogFailures, "%f not redirected by (%s) to <%s>: %s", fileID, name, action->target,
          sent.text());
      sendFailed = sendFailed || !action->copy;
    }
  }
  for (const VSieveAction* action : plan.vacations) {
    const VStatus sent = VSieveSender::Vacation(action->vacation, now);
    if (sent.ok()) {
      log(kLogMajor, "%f vacation reply of (%s) to <%s>", fileID, name, action->vacation.to);
    } else {
      log(kLogFailures, "%f no vacation reply of (%s) to <%s>: %s", fileID, name,
          action->vacation.to, sent.text());
    }
  }
  if (sendFailed && !storeInInbox(VSieveStore{})) {
    return;
  }

  if (plan.reject != nullptr) {
    // The failure report of the dequeuer carries the reason to the sender; a message with
    // no return path (a bounce) gets none and is dropped (RFC 5429 section 2.1).
    log(kLogMajor, "%f rejected by the Sieve script of (%s)", fileID, name);
    (void)theQueue_->doneBatch(batch, host, VAddressStatus::kFailed,
                               std::string(tRejectedBySieve) + ": " + plan.reject->target);
  } else if (plan.stores.empty() && sends.empty() && !sendFailed) {
    log(kLogMajor, "%f discarded by the Sieve script of (%s)", fileID, name);
    (void)theQueue_->doneBatch(batch, host, VAddressStatus::kDelivered, tDiscardedBySieve);
  } else {
    (void)theQueue_->doneBatch(batch, host, VAddressStatus::kDelivered, tDeliveredToUser);
  }
}
