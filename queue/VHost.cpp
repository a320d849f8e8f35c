/*
 * Keeps a host's batches as a doubly linked chain of raw pointers that the host owns:
 * insertBatchAfter releases a unique_ptr into the chain and unlinkBatch hands one back, so
 * ownership moves only through these two calls, and the destructors free whatever is still linked.
 */
#include "queue/VHost.h"

#include <algorithm>

#include "core/VServer.h"
#include "queue/VMessage.h"

messageBatch::~messageBatch() {
  // A batch freed while still holding addresses is reported, and its list is cleared before the
  // members are destroyed.
  if (!addresses.empty()) {
    // Addresses of a batch that was never reported stay with their message, unlinked, so
    // that the message can still be freed.
    ConsoleLine("+++ message batch freed with addresses");
    addresses.clear();
  }
}

std::unique_ptr<messageBatch> MakeMessageBatch(std::shared_ptr<VMessage> message, VAddress* head,
                                               VAddress* tail) {
  auto batch = std::make_unique<messageBatch>();
  batch->theMessage = std::move(message);
  batch->addresses.adopt(head, tail);
  return batch;
}

VHost::VHost(std::string_view name, VModule* module) : theModule_(module), name_(name) {}

VHost::~VHost() {
  if (head_ != nullptr) {
    ConsoleLine("+++ host " + name_ + " released with batches");
  }
  // Each batch comes back as a unique_ptr that is dropped at once, freeing it, while unlinkBatch
  // moves head_ to the next one.
  while (head_ != nullptr) {
    (void)unlinkBatch(head_);
  }
}

std::uint32_t VHost::effectiveDelay() const {
  // Whichever is later: a host delay of 100 with a first batch at 250 gives 250.
  return head_ != nullptr ? std::max(delay_, head_->delay) : delay_;
}

std::size_t VHost::batchCount() const {
  std::size_t count = 0;
  for (const messageBatch* batch = head_; batch != nullptr; batch = batch->next) {
    ++count;
  }
  return count;
}

void VHost::insertBatchAfter(messageBatch* after, std::unique_ptr<messageBatch> batch) {
  messageBatch* raw = batch.release();
  raw->prev = after;
  // With `after` null the batch becomes the new head and the old head follows it; with no old head
  // it is also the tail.
  raw->next = after != nullptr ? after->next : head_;
  if (raw->next != nullptr) {
    raw->next->prev = raw;
  } else {
    tail_ = raw;
  }
  if (after != nullptr) {
    after->next = raw;
  } else {
    head_ = raw;
  }
}

std::unique_ptr<messageBatch> VHost::unlinkBatch(messageBatch* batch) {
  if (batch->prev != nullptr) {
    batch->prev->next = batch->next;
  } else {
    head_ = batch->next;
  }
  if (batch->next != nullptr) {
    batch->next->prev = batch->prev;
  } else {
    tail_ = batch->prev;
  }
  batch->prev = nullptr;
  batch->next = nullptr;
  return std::unique_ptr<messageBatch>(batch);
}
