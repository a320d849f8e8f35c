#include "accounts/VMailboxHandle.h"

#include <utility>

#include "accounts/VAccount.h"

VMailboxHandle::VMailboxHandle(VMailboxHandle&& other) noexcept
    : account_(std::move(other.account_)), mailbox_(std::exchange(other.mailbox_, nullptr)) {}

VMailboxHandle& VMailboxHandle::operator=(VMailboxHandle&& other) noexcept {
  if (this != &other) {
    reset();
    account_ = std::move(other.account_);
    mailbox_ = std::exchange(other.mailbox_, nullptr);
  }
  return *this;
}

VMailboxHandle VMailboxHandle::duplicate() const {
  if (mailbox_ == nullptr) {
    return VMailboxHandle();
  }
  VAccountHandle account = account_.duplicate();
  account->retainMailbox(mailbox_);
  return VMailboxHandle(std::move(account), mailbox_);
}

void VMailboxHandle::reset() {
  if (mailbox_ != nullptr) {
    VMailbox* mailbox = std::exchange(mailbox_, nullptr);
    // The mailbox first, under the account locks; then the account, under the domain locks,
    // which come earlier in the nesting order and so must not be taken inside the others.
    account_->closeMailbox(mailbox);
    account_.reset();
  }
}
