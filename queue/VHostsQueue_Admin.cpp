// What the queue pages ask of a host queue: where the batches of one message wait, taking
// them out for a deletion, and making their hosts due at once. Everything here runs under
// the queue's lock, on an HTTP session thread.

#include "queue/VHostsQueue.h"

#include <utility>

#include "queue/VMessage.h"

namespace {

bool HoldsMessage(const VHost& host, const VMessage& message) {
  for (const messageBatch* batch = host.firstBatch(); batch != nullptr; batch = batch->next) {
    if (batch->theMessage.get() == &message) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::vector<VHostsQueue::BatchInfo> VHostsQueue::batchesOfMessage(const VMessage& message) const {
  std::vector<BatchInfo> found;
  std::lock_guard<VLock> guard(queueLock_);
  for (const HostList* list : {&active_, &waiting_}) {
    for (const std::unique_ptr<VHost>& host : *list) {
      for (const messageBatch* batch = host->firstBatch(); batch != nullptr; batch = batch->next) {
        if (batch->theMessage.get() != &message) {
          continue;
        }
        BatchInfo info;
        info.host = host->name();
        for (const VAddress* address = batch->addresses.head(); address != nullptr;
             address = VBatchAddressList::next(address)) {
          info.addressPositions.push_back(address->filePosition());
        }
        info.nextAttempt = std::max(host->delay(), batch->delay);
        info.active = list == &active_;
        info.lastReply = batch->lastReply;
        info.tlsPolicy = host->tlsPolicy();
        found.push_back(std::move(info));
      }
    }
  }
  return found;
}

bool VHostsQueue::isDelivering(const VMessage& message) const {
  std::lock_guard<VLock> guard(queueLock_);
  for (const std::unique_ptr<VHost>& host : active_) {
    if (HoldsMessage(*host, message)) {
      return true;
    }
  }
  return false;
}

bool VHostsQueue::takeMessageBatches(const VMessage& message,
                                     std::vector<std::unique_ptr<messageBatch>>& taken) {
  queueLock_.lock();
  for (const std::unique_ptr<VHost>& host : active_) {
    if (HoldsMessage(*host, message)) {
      queueLock_.unlock();
      return false;
    }
  }
  for (auto host = waiting_.begin(); host != waiting_.end();) {
    messageBatch* batch = (*host)->firstBatch();
    while (batch != nullptr) {
      messageBatch* next = batch->next;
      if (batch->theMessage.get() == &message) {
        taken.push_back((*host)->unlinkBatch(batch));
      }
      batch = next;
    }
    if ((*host)->hasBatches()) {
      ++host;
    } else {
      log(kLogLowLevel, host->get(), "no batches left after a deletion");
      host = waiting_.erase(host);
    }
  }
  // The first waiting host may have changed; setFirstDelay also releases the lock.
  (void)setFirstDelay(false);
  return true;
}

std::size_t VHostsQueue::retryMessageNow(const VMessage& message) {
  queueLock_.lock();
  std::vector<VHost*> due;
  for (const std::unique_ptr<VHost>& host : waiting_) {
    if (HoldsMessage(*host, message)) {
      due.push_back(host.get());
    }
  }
  for (VHost* host : due) {
    host->setDelay(0);
    // A batch is placed by its delay, so it is taken out and put back at its new place.
    messageBatch* batch = host->firstBatch();
    while (batch != nullptr) {
      messageBatch* next = batch->next;
      if (batch->theMessage.get() == &message && batch->delay != 0) {
        std::unique_ptr<messageBatch> owned = host->unlinkBatch(batch);
        owned->delay = 0;
        (void)enqueueBatch(std::move(owned), host);
      }
      batch = next;
    }
    reenqueueHostInWaiting(findHost(waiting_, host));
    log(kLogMajor, host, "%f retry requested", message.fileID());
  }
  (void)setFirstDelay(false);
  return due.size();
}
