#pragma once
// One use of an open mailbox. Move-only: its destructor (or reset()) gives the use back to the
// account's registry of open mailboxes, whose last use destroys the mailbox object, and then
// gives back the use of the account that the handle holds, so an account never closes under
// one of its open mailboxes. A handle is used by one thread at a time; the mailbox is shared.

#include "accounts/VAccountHandle.h"

class VMailbox;

class VMailboxHandle {
 public:
  VMailboxHandle() = default;
  ~VMailboxHandle() { reset(); }
  VMailboxHandle(VMailboxHandle&& other) noexcept;
  VMailboxHandle& operator=(VMailboxHandle&& other) noexcept;
  VMailboxHandle(const VMailboxHandle&) = delete;
  VMailboxHandle& operator=(const VMailboxHandle&) = delete;

  VMailbox* get() const { return mailbox_; }
  VMailbox* operator->() const { return mailbox_; }
  VMailbox& operator*() const { return *mailbox_; }
  explicit operator bool() const { return mailbox_ != nullptr; }
  VAccount& account() const { return *account_; }

  // A second use of the same mailbox; empty when this handle is empty.
  VMailboxHandle duplicate() const;
  // Gives the use back now (the mailbox's "close"); the handle is empty afterwards.
  void reset();

 private:
  friend class VAccount;
  // Takes over one use of the mailbox that the account has already counted.
  VMailboxHandle(VAccountHandle account, VMailbox* mailbox)
      : account_(std::move(account)), mailbox_(mailbox) {}

  VAccountHandle account_;
  VMailbox* mailbox_ = nullptr;  // owned by the account's open-mailbox list
};
