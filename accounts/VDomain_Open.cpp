// Opening and closing accounts: the domain's open-account list and the use counts.
//
// An account already open is found under the light lock alone. Creating an account object
// and destroying it happen under the heavy lock, and the list is searched again under it, so
// two threads never create two objects for one account. closeAccount drops the light lock
// before it takes the heavy one (heavy comes first in the nesting order) and then looks at
// the count again: a thread may have reopened the account in between.

#include "accounts/VDomain.h"

#include <algorithm>
#include <mutex>

#include "accounts/VAccount.h"
#include "accounts/VAccountNames.h"
#include "accounts/VDomain_private.h"
#include "core/VUtilities_Text.h"
#include "core/VUtilities_Time.h"

VAccount* VDomain::findOpenAccountLocked(std::string_view accountName) const {
  for (const std::unique_ptr<VAccount>& account : openAccounts_) {
    if (EqualStringsNoCase(account->name(), accountName)) {
      return account.get();
    }
  }
  return nullptr;
}

std::int32_t VDomain::openAccountCountLocked() const {
  return static_cast<std::int32_t>(openAccounts_.size());
}

VAccountHandle VDomain::findOpenAccount(std::string_view accountName) {
  std::lock_guard<VLock> light(registry().light);
  VAccount* account = findOpenAccountLocked(accountName);
  if (account == nullptr) {
    return VAccountHandle();
  }
  ++account->refCount_;
  return VAccountHandle(shared_from_this(), account);
}

VResult<VAccountHandle> VDomain::openAccount(std::string_view accountName) {
  nHits_.fetch_add(1, std::memory_order_relaxed);
  lastAttemptToOpen_.store(GetGMTTime(), std::memory_order_relaxed);
  if (!CheckAccountName(accountName)) {
    return VStatus::Error(tIllegalAccountName);
  }
  if (VAccountHandle open = findOpenAccount(accountName)) {
    return open;
  }
  std::lock_guard<VLock> heavy(registry().heavy);
  if (VAccountHandle open = findOpenAccount(accountName)) {
    return open;
  }
  // A record taken out of the table must not open accounts in a folder that may now
  // belong to another record.
  if (retired_) {
    return VStatus::Error(tUnknownAccount);
  }
  std::string type;
  if (!findAccountFile(accountName, &type)) {
    return VStatus::Error(tUnknownAccount);
  }
  VResult<std::unique_ptr<VAccount>> created = VAccount::Open(accountName, type, *this);
  if (!created.ok()) {
    return created.status();
  }
  VAccount* account = created.value().get();
  std::lock_guard<VLock> light(registry().light);
  account->refCount_ = 1;
  openAccounts_.push_back(std::move(created.value()));
  return VAccountHandle(shared_from_this(), account);
}

VAccountHandle VDomain::retainedHandle(VAccount& account) {
  retainAccount(&account);
  return VAccountHandle(shared_from_this(), &account);
}

void VDomain::retainAccount(VAccount* account) {
  std::lock_guard<VLock> light(registry().light);
  ++account->refCount_;
}

void VDomain::closeAccount(VAccount* account) {
  Registry& reg = registry();
  {
    std::lock_guard<VLock> light(reg.light);
    if (--account->refCount_ > 0) {
      return;
    }
  }
  std::unique_ptr<VAccount> last;
  std::lock_guard<VLock> heavy(reg.heavy);
  {
    std::lock_guard<VLock> light(reg.light);
    // Look the pointer up before touching the object: while this thread waited for the heavy
    // lock, another one may have reopened the account, closed it and destroyed it. An object
    // still in the list is alive; one at the same address with a count of 0 is waiting for
    // exactly this removal, whoever does it.
    auto it = std::find_if(openAccounts_.begin(), openAccounts_.end(),
                           [account](const auto& open) { return open.get() == account; });
    if (it == openAccounts_.end() || account->refCount_ != 0) {
      return;  // removed by another closer, or reopened meanwhile
    }
    last = std::move(*it);
    openAccounts_.erase(it);
  }
  // Destroyed under the heavy lock only: it writes its pending info, and no thread can
  // create a new object for the same account before that is done.
  last.reset();
}

void VDomain::getNOpenAccounts(std::int32_t& openAccounts, std::int32_t& totalHits,
                               std::uint32_t& lastOpened) const {
  {
    std::lock_guard<VLock> light(registry().light);
    openAccounts = openAccountCountLocked();
  }
  totalHits = nHits_.load(std::memory_order_relaxed);
  lastOpened = lastAttemptToOpen_.load(std::memory_order_relaxed);
}

std::size_t VDomain::HeavyLockWaiters() {
  return registry().heavy.waitingThreads();
}

std::unique_lock<VLock> VDomain::HoldHeavyLock() {
  return std::unique_lock<VLock>(registry().heavy);
}
