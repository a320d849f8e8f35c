#pragma once
// One use of an open account. Move-only: its destructor (or reset()) gives the use back to the
// account's domain, and the last use closes the account under the domain's heavy lock.
// A handle keeps its domain record alive, so an account never outlives its domain.
// A handle itself is used by one thread at a time; the account it names is shared.

#include <memory>

class VAccount;
class VDomain;

class VAccountHandle {
 public:
  VAccountHandle() = default;
  ~VAccountHandle() { reset(); }
  VAccountHandle(VAccountHandle&& other) noexcept;
  VAccountHandle& operator=(VAccountHandle&& other) noexcept;
  VAccountHandle(const VAccountHandle&) = delete;
  VAccountHandle& operator=(const VAccountHandle&) = delete;

  VAccount* get() const { return account_; }
  VAccount* operator->() const { return account_; }
  VAccount& operator*() const { return *account_; }
  explicit operator bool() const { return account_ != nullptr; }

  // A second use of the same account (for example a mailbox object that keeps its account
  // open for as long as it lives). Empty when this handle is empty.
  VAccountHandle duplicate() const;

  // Gives the use back now; the handle is empty afterwards.
  void reset();

 private:
  friend class VDomain;
  // Takes over one use that the domain has already counted.
  VAccountHandle(std::shared_ptr<VDomain> domain, VAccount* account)
      : domain_(std::move(domain)), account_(account) {}

  std::shared_ptr<VDomain> domain_;
  VAccount* account_ = nullptr;  // owned by domain_'s open-account list
};
