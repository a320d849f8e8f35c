#pragma once
// VAddress: one recipient of a queued message that still has to be handled, and
// VAddressList, the intrusive lists that hold addresses.
//
// Ownership: an address belongs to its VMessage from the moment it is appended to the
// message until the message is destroyed. Lists only link addresses; they never own them.
// Each address has two link pairs: `inMessage_` (the message's active addresses) and
// `inBatch_` (a batch of a host queue, or a temporary route list while the enqueuer reads the
// file). Links are changed only by the thread that owns the list at that moment: the enqueuer
// while it builds the message, then under the host queue's or the dequeuer's lock.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "queue/VEnvelope.h"

class VMessage;
class VAddress;

struct VAddressLink {
  VAddress* prev = nullptr;
  VAddress* next = nullptr;
};

class VAddress {
 public:
  // A new address holding a copy of `text`.
  static std::unique_ptr<VAddress> initWithName(std::string_view text);
  // An address still linked into a list writes "ERROR! address dealloc with non-NIL file
  // links" or "... host links" to the console (a list would be left pointing at it).
  ~VAddress();
  VAddress(const VAddress&) = delete;
  VAddress& operator=(const VAddress&) = delete;

  // The text the delivery module works with: the local part the router produced, or the
  // envelope's address text for an address refused at routing time.
  const std::string& address() const { return address_; }
  void setAddress(std::string_view text) { address_ = std::string(text); }
  VMessage* theMessage() const { return theMessage_; }    // not owned; owns this address
  std::uint32_t timeStamp() const { return timeStamp_; }  // GMT seconds of acceptance
  void setTimeStamp(std::uint32_t gmtSeconds) { timeStamp_ = gmtSeconds; }
  // The router reached the module through a routing rule.
  bool rerouted() const { return rerouted_; }
  void setRerouted(bool rerouted) { rerouted_ = rerouted; }
  const addressOptions& options() const { return options_; }
  void setOptions(const addressOptions& options) { options_ = options; }
  // Offset of the address's 'R' line in the queue file, for the in-place status update.
  // What the client named with ORCPT ("rfc822;user@example"), empty when nothing.
  const std::string& originalRecipient() const { return originalRecipient_; }
  void setOriginalRecipient(std::string_view text) { originalRecipient_ = std::string(text); }
  std::uint64_t filePosition() const { return filePosition_; }
  void setFilePosition(std::uint64_t offset) { filePosition_ = offset; }

  bool isLinked() const;

  // The link pairs, used only through VAddressList.
  VAddressLink inMessage_;
  VAddressLink inBatch_;

 private:
  friend class VMessage;  // sets theMessage_ when it adopts the address
  explicit VAddress(std::string_view text) : address_(text) {}

  VMessage* theMessage_ = nullptr;
  std::uint32_t timeStamp_ = 0;
  bool rerouted_ = false;
  addressOptions options_;
  std::uint64_t filePosition_ = 0;
  std::string address_;
  std::string originalRecipient_;
};

// A doubly linked list of addresses through one of their link pairs. Not owning, no lock:
// the owner of the list guards it. Every operation is O(1).
template <VAddressLink VAddress::*Link>
class VAddressList {
 public:
  VAddress* head() const { return head_; }
  VAddress* tail() const { return tail_; }
  bool empty() const { return head_ == nullptr; }
  static VAddress* next(const VAddress* address) { return (address->*Link).next; }

  // Appends an address that is in no list of this kind.
  void append(VAddress* address) {
    VAddressLink& link = address->*Link;
    link.prev = tail_;
    link.next = nullptr;
    if (tail_ != nullptr) {
      (tail_->*Link).next = address;
    } else {
      head_ = address;
    }
    tail_ = address;
  }
  // Unlinks an address that is in this list.
  void remove(VAddress* address) {
    VAddressLink& link = address->*Link;
    if (link.prev != nullptr) {
      (link.prev->*Link).next = link.next;
    } else {
      head_ = link.next;
    }
    if (link.next != nullptr) {
      (link.next->*Link).prev = link.prev;
    } else {
      tail_ = link.prev;
    }
    link = VAddressLink{};
  }
  // Takes over a whole chain already linked through this kind of link, from `head` (with no
  // previous address) to `tail` (with no next one): a list handing its chain on.
  void adopt(VAddress* head, VAddress* tail) {
    head_ = head;
    tail_ = tail;
  }
  // Forgets the chain without unlinking it, once another list has adopted it.
  void release() {
    head_ = nullptr;
    tail_ = nullptr;
  }
  // Unlinks every address.
  void clear() {
    while (head_ != nullptr) {
      remove(head_);
    }
  }

 private:
  VAddress* head_ = nullptr;
  VAddress* tail_ = nullptr;
};

using VMessageAddressList = VAddressList<&VAddress::inMessage_>;
using VBatchAddressList = VAddressList<&VAddress::inBatch_>;
