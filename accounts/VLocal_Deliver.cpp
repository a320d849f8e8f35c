// The deliverer threads: each takes one host (account, or "*" for every account of a domain)
// at a time; an account's due messages are stored together, a distribution's one at a time.

#include "accounts/VLocal.h"

#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

#include "accounts/VAccount.h"
#include "accounts/VAccountNames.h"
#include "accounts/VDomain.h"
#include "accounts/VLocalMessageSource.h"
#include "accounts/VSieveScriptCache.h"
#include "core/VServer.h"
#include "queue/VHost.h"
#include "queue/VMessage.h"

void VLocal::deliverer() {
  log(kLogAllInfo, "deliverer started");
  // Nothing that goes wrong with one host ends the thread: the exception is logged, what is
  // left of the host's batches stays queued for the next round, and the deliverer goes on.
  auto logException = [this](const char* what) {
    log(kLogCrashesOnly, "exception raised: %s", what);
  };
  while (!stopFlag_.load()) {
    VHost* host = nullptr;
    try {
      host = theQueue_->getWaitingHost();
      if (host == nullptr) {
        break;  // the queue is stopping
      }
      log(kLogLowLevel, "delivering to %s", host->name());
      if (!stopFlag_.load()) {
        const std::string& name = host->name();
        if (!name.empty() && name.front() == '*') {
          std::optional<std::string> domain;
          if (name.size() > 1 && name[1] == '@') {
            domain = name.substr(2);
          }
          deliverMessagesToAll(host, std::move(domain));
        } else {
          deliverMessages(host);
        }
      }
    } catch (const std::exception& error) {
      logException(error.what());
    } catch (...) {
      logException("unknown");
    }
    if (host != nullptr) {
      try {
        theQueue_->releaseActiveHost(host);
      } catch (const std::exception& error) {
        logException(error.what());
      } catch (...) {
        logException("unknown");
      }
    }
  }
  log(kLogAllInfo, "deliverer finished");
  runningDeliverers_.fetch_sub(1);
}

messageBatch* VLocal::firstDueBatch(VHost* host) {
  std::lock_guard<VLock> guard(theQueue_->queueLock());
  messageBatch* batch = host->firstBatch();
  // Batches are kept by delay: once one is not due, none after it is.
  return (batch != nullptr && batch->delay <= theQueue_->now()) ? batch : nullptr;
}

std::vector<messageBatch*> VLocal::dueBatches(VHost* host) {
  std::lock_guard<VLock> guard(theQueue_->queueLock());
  std::vector<messageBatch*> due;
  const std::uint32_t now = theQueue_->now();
  // Batches are kept by delay: once one is not due, none after it is.
  for (messageBatch* batch = host->firstBatch();
       batch != nullptr && batch->delay <= now && due.size() < kStoreBatchMessages;
       batch = batch->next) {
    due.push_back(batch);
  }
  return due;
}

bool VLocal::willRetry(const messageBatch& batch, std::string_view text) const {
  const std::uint32_t now = theQueue_->now();
  const std::uint32_t queued = batch.theMessage->createDate();
  const bool expired = now > queued && now - queued > kRetryLimit;
  return !IsPermanentDeliveryError(text) && !expired;
}

void VLocal::failBatch(messageBatch* batch, VHost* host, std::string_view text) {
  if (!willRetry(*batch, text)) {
    (void)theQueue_->doneBatch(batch, host, VAddressStatus::kFailed, text);
    return;
  }
  // The mailbox file could not be opened or written, a lock could not be had, the disk is
  // full: conditions that pass. The batch stays queued and is tried again later; it is
  // given back (status 0) if the server stops before that.
  log(kLogProblems, "%f delivery to (%s) postponed: %s", batch->theMessage->fileID(), host->name(),
      text);
  (void)theQueue_->delayBatch(batch, host, kRetryDelay, text);
}

void VLocal::failHostBatches(VHost* host, std::string_view text) {
  while (messageBatch* batch = firstDueBatch(host)) {
    failBatch(batch, host, text);
  }
}

std::string VLocal::headersFor(const messageBatch& batch) const {
  std::string headers;
  AddReturnPathHeader(headers, batch.theMessage->returnPath());
  std::vector<std::string> addresses;
  for (const VAddress* address = batch.addresses.head(); address != nullptr;
       address = VBatchAddressList::next(address)) {
    addresses.push_back(address->address());
  }
  AddXRealToHeaders(headers, addresses);
  return headers;
}

VStatus VLocal::storeBatch(VMailbox& mailbox, const messageBatch& batch,
                           const std::string& headers) {
  VLocalMessageSource source(batch.theMessage);
  if (!source.isOpen()) {
    return VStatus::Error("failed to open the message file");
  }
  return mailbox.storeMessage(source, headers);
}

void VLocal::storeDueBatches(VMailbox& mailbox, VHost* host,
                             const std::vector<messageBatch*>& due) {
  const std::string& name = host->name();
  std::vector<std::unique_ptr<VLocalMessageSource>> sources;
  std::vector<messageBatch*> batches;
  std::vector<std::string> headers;
  std::uint64_t bytes = 0;
  for (messageBatch* batch : due) {
    if (!batches.empty() && bytes >= kStoreBatchBytes) {
      break;  // the rest waits for the next round
    }
    auto source = std::make_unique<VLocalMessageSource>(batch->theMessage);
    if (!source->isOpen()) {
      log(kLogFailures, "%f failed to store in (%s)", batch->theMessage->fileID(), name);
      failBatch(batch, host, "failed to open the message file");
      continue;
    }
    bytes += source->messageSize();
    sources.push_back(std::move(source));
    batches.push_back(batch);
    headers.push_back(headersFor(*batch));
  }
  if (batches.empty()) {
    return;
  }
  std::vector<VQueuedStore> stores;
  stores.reserve(batches.size());
  for (std::size_t i = 0; i < batches.size(); ++i) {
    stores.push_back({sources[i].get(), headers[i]});
  }
  const VBatchStoreResult result = mailbox.storeMessages(stores);
  // Only what the flush made durable is reported delivered.
  for (std::size_t i = 0; i < result.stored; ++i) {
    log(kLogMajor, "%f delivered to (%s)", batches[i]->theMessage->fileID(), name);
    (void)theQueue_->doneBatch(batches[i], host, VAddressStatus::kDelivered, tDeliveredToUser);
  }
  if (result.stored < batches.size()) {
    messageBatch* failed = batches[result.stored];
    log(kLogFailures, "%f failed to store in (%s)", failed->theMessage->fileID(), name);
    failBatch(failed, host, result.status.text());
  }
}

void VLocal::deliverMessages(VHost* host) {
  const std::string& name = host->name();
  VResult<VAccountHandle> account = VDomain::OpenAccount(name, nullptr);
  if (!account.ok()) {
    log(kLogFailures, "cannot open (%s) account", name);
    failHostBatches(host, account.status().text());
    return;
  }
  VResult<VMailboxHandle> inbox = account.value()->openMailbox({});
  if (!inbox.ok()) {
    log(kLogFailures, "cannot open (%s) INBOX", name);
    failHostBatches(host, inbox.status().text());
    return;
  }
  const bool toJunk = account.value()->spamToJunk();
  while (!stopFlag_.load()) {
    std::vector<messageBatch*> due = dueBatches(host);
    if (due.empty()) {
      break;
    }
    summariseTLSReports(name, due);
    summariseDMARCReports(name, due);
    // One look at the script's files per round: an account without one pays a stat.
    const std::optional<VSieveActiveScript> script = VSieveScriptCache::Find(
        account.value()->isFolderAccount() ? account.value()->accountFileOrFolderName() : "");
    if (script) {
      for (messageBatch* batch : due) {
        if (stopFlag_.load()) {
          break;  // the rest stays queued
        }
        deliverBySieve(*account.value(), *inbox.value(), host, batch, *script, toJunk);
      }
      continue;
    }
    if (toJunk) {
      due = deliverJunk(*account.value(), host, due);
    }
    if (!due.empty()) {
      storeDueBatches(*inbox.value(), host, due);
    }
  }
}

void VLocal::deliverMessagesToAll(VHost* host, std::optional<std::string> domainName) {
  const std::shared_ptr<VDomain> domain =
      domainName ? VDomain::FindDomain(*domainName) : VDomain::MainDomain();
  if (domain == nullptr) {
    theQueue_->doneHostBatches(host, VAddressStatus::kFailed, tUnknownDomain);
    return;
  }
  std::int32_t count = std::numeric_limits<std::int32_t>::max();
  const std::vector<VAccountListEntry> accounts = domain->listAccounts({}, count, false);
  while (!stopFlag_.load()) {
    messageBatch* batch = firstDueBatch(host);
    if (batch == nullptr) {
      break;
    }
    const std::uint32_t fileID = batch->theMessage->fileID();
    const VDomain::AllAction action = domain->options()->actionForAll;
    std::optional<std::string> error;
    // The domain decides now, not only when the address was routed: its settings may have
    // changed, and a distribution must never reach every INBOX without its consent.
    if (action == VDomain::AllAction::kRejected) {
      log(kLogFailures, "%f failed to store in 'all': distribution is off", fileID);
      error = tDistributionProhibited;
    } else if (action == VDomain::AllAction::kDistributedForClientsOnly &&
               !batch->theMessage->isTrusted()) {
      log(kLogFailures, "%f failed to store in 'all': foreign source", fileID);
      error = tDistributionProhibited;
    } else if (std::optional<VDistributionError> failed = distribute(*domain, accounts, *batch)) {
      if (failed->retry) {
        // The accounts that have it keep it; the retry stores only what is missing.
        failBatch(batch, host, failed->text);
        continue;
      }
      error = std::move(failed->text);
    }
    {
      std::lock_guard<std::mutex> guard(distributedMutex_);
      distributed_.erase({fileID, batch->addresses.head()->filePosition()});
    }
    if (error) {
      (void)theQueue_->doneBatch(batch, host, VAddressStatus::kFailed, *error);
    } else {
      (void)theQueue_->doneBatch(batch, host, VAddressStatus::kDelivered, tDeliveredToAll);
    }
  }
}

std::optional<VLocal::VDistributionError> VLocal::distribute(
    VDomain& domain, const std::vector<VAccountListEntry>& accounts, messageBatch& batch) {
  const std::uint32_t fileID = batch.theMessage->fileID();
  std::set<std::string>* served = nullptr;
  {
    // Other threads may add entries meanwhile; that leaves this one where it is.
    std::lock_guard<std::mutex> guard(distributedMutex_);
    served = &distributed_[{fileID, batch.addresses.head()->filePosition()}];
  }
  std::set<std::string>& done = *served;
  const std::string headers = headersFor(batch);
  std::optional<VDistributionError> first;
  for (const VAccountListEntry& entry : accounts) {
    if (!CheckAccountName(entry.name) || done.contains(entry.name)) {
      continue;  // a stray file in the domain folder, or an account served before a retry
    }
    VStatus stored = VStatus::OK();
    VResult<VAccountHandle> account = domain.openAccount(entry.name);
    if (!account.ok()) {
      stored = account.status();
    } else {
      VResult<VMailboxHandle> inbox = account.value()->openMailbox({});
      stored = inbox.ok() ? storeBatch(*inbox.value(), batch, headers) : inbox.status();
    }
    if (stored.ok()) {
      log(kLogMajor, "%f delivered to all(%s)", fileID, entry.name);
      done.insert(entry.name);
      continue;
    }
    log(kLogFailures, "%f failed to store in all(%s)", fileID, entry.name);
    const bool retry = willRetry(batch, stored.text());
    // One account that can never take it fails the distribution (as before); one that
    // cannot take it now makes the whole batch wait for a retry.
    if (!first || (retry && !first->retry)) {
      first = VDistributionError{stored.text(), retry};
    }
  }
  return first;
}
