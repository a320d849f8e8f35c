/*
 * Moves, duplicates and gives back counted uses of a domain-owned account, leaving each moved-from
 * or reset handle empty.
 */
#include "accounts/VAccountHandle.h"

#include <utility>

#include "accounts/VDomain.h"

VAccountHandle::VAccountHandle(VAccountHandle&& other) noexcept
    : domain_(std::move(other.domain_)), account_(std::exchange(other.account_, nullptr)) {}

VAccountHandle& VAccountHandle::operator=(VAccountHandle&& other) noexcept {
  if (this != &other) {
    // Gives back this handle's own use before taking the other's, so the old account is not left
    // counted.
    reset();
    domain_ = std::move(other.domain_);
    account_ = std::exchange(other.account_, nullptr);
  }
  return *this;
}

VAccountHandle VAccountHandle::duplicate() const {
  if (account_ == nullptr) {
    return VAccountHandle();
  }
  // The domain counts the extra use before the new handle takes it over, so each handle gives back
  // exactly one use.
  domain_->retainAccount(account_);
  return VAccountHandle(domain_, account_);
}

void VAccountHandle::reset() {
  if (account_ != nullptr) {
    VAccount* account = std::exchange(account_, nullptr);
    // The handle is already empty when closeAccount runs, and the local pointer keeps the domain
    // alive until that call returns.
    std::shared_ptr<VDomain> domain = std::move(domain_);
    domain->closeAccount(account);
  }
}
