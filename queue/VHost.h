#pragma once
// VHost: one destination of a delivery module (for SMTP a remote host or domain, for local
// delivery an account) with the batches of addresses waiting for it, and messageBatch, the
// addresses of one message for that host.
//
// Hosts and batches live in a VHostsQueue and are changed under its `queueLock`, except that
// the delivery thread holding a host may set the host's `delay_` and its batches' `busy`
// marks. A batch is owned by its host from the moment it is queued until it is done.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "queue/VAddress.h"

class VModule;

struct messageBatch {
  messageBatch* prev = nullptr;  // links among the batches of one host
  messageBatch* next = nullptr;
  std::uint32_t delay = 0;  // GMT seconds before which it must not be sent; 0 = at once
  bool busy = false;        // a delivery thread is sending it
  std::string lastReply;    // why the last attempt failed, for the queue pages
  VBatchAddressList addresses;
  std::shared_ptr<VMessage> theMessage;

  messageBatch() = default;
  ~messageBatch();  // an address still in the batch is unlinked (and a "+++" line written)
  messageBatch(const messageBatch&) = delete;
  messageBatch& operator=(const messageBatch&) = delete;
};

// A batch of `message` made of the chain of addresses from `head` to `tail`, already linked
// through their batch links (as the enqueuer hands them to a module's enqueue).
std::unique_ptr<messageBatch> MakeMessageBatch(std::shared_ptr<VMessage> message, VAddress* head,
                                               VAddress* tail);

class VHost {
 public:
  VHost(std::string_view name, VModule* module);
  // A host still holding batches writes a "+++" line; its batches are freed.
  ~VHost();
  VHost(const VHost&) = delete;
  VHost& operator=(const VHost&) = delete;

  const std::string& name() const { return name_; }
  VModule* theModule() const { return theModule_; }

  // GMT seconds before which the host must not be offered again; 0 = none. Set by the module
  // while it holds the host.
  std::uint32_t delay() const { return delay_; }
  void setDelay(std::uint32_t gmtSeconds) { delay_ = gmtSeconds; }
  // The later of the host's delay and its first batch's delay (GetHostEffectiveDelay).
  std::uint32_t effectiveDelay() const;

  // The batch list; called under the queue's lock.
  messageBatch* firstBatch() const { return head_; }
  messageBatch* lastBatch() const { return tail_; }
  bool hasBatches() const { return head_ != nullptr; }
  std::size_t batchCount() const;
  // Takes ownership of `batch` and links it after `after` (at the head when null).
  void insertBatchAfter(messageBatch* after, std::unique_ptr<messageBatch> batch);
  // Unlinks `batch` and gives its ownership back.
  std::unique_ptr<messageBatch> unlinkBatch(messageBatch* batch);

  // The TLS policy the last connection to the host followed ("MTA-STS enforce, id ...",
  // "STARTTLS opportunistic"), for the queue pages; empty before any. Under the queue's lock.
  const std::string& tlsPolicy() const { return tlsPolicy_; }
  void setTLSPolicy(std::string text) { tlsPolicy_ = std::move(text); }

 private:
  std::uint32_t delay_ = 0;
  messageBatch* head_ = nullptr;  // owned, through the links
  messageBatch* tail_ = nullptr;
  VModule* theModule_;  // not owned; outlives its queue
  std::string name_;
  std::string tlsPolicy_;
};
