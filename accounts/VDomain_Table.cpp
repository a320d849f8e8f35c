#include "accounts/VDomain.h"

#include <algorithm>
#include <filesystem>
#include <mutex>

#include "accounts/VAccount.h"
#include "accounts/VAccountNames.h"
#include "accounts/VDomain_private.h"
#include "core/VFiles.h"
#include "core/VServer.h"
#include "core/VUtilities_Text.h"

namespace fs = std::filesystem;

// The layer's state lives from its first use (SetAddressHooks or Init, on the main thread
// before other threads use the layer) until Close, so its locks are given back before the
// lock pool closes at the end of the shutdown.
std::unique_ptr<VDomain::Registry>& VDomain::registrySlot() {
  static std::unique_ptr<Registry> slot;
  return slot;
}

VDomain::Registry& VDomain::registry() {
  std::unique_ptr<Registry>& slot = registrySlot();
  if (slot == nullptr) {
    slot = std::make_unique<Registry>();
  }
  return *slot;
}

void VDomain::SetAddressHooks(AddressHooks hooks) {
  std::lock_guard<VLock> heavy(registry().heavy);
  registry().hooks = std::move(hooks);
}

VStatus VDomain::Init(const std::string& baseDirectory, std::string_view serverDomainName) {
  Registry& reg = registry();
  std::lock_guard<VLock> heavy(reg.heavy);
  if (reg.started) {
    return VStatus::OK();
  }
  reg.accountsDirectory = JoinPath(baseDirectory, "Accounts");
  reg.subdomainsDirectory = JoinPath(baseDirectory, "Domains");
  reg.serverDomainName = std::string(serverDomainName);
  if (!CheckAndCreateDirectory(reg.accountsDirectory) ||
      !CheckAndCreateDirectory(reg.subdomainsDirectory)) {
    return VStatus::Error("failed to create the account directories");
  }
  reg.started = true;
  Register("", Addresses(std::vector<std::uint32_t>{}));
  std::error_code error;
  for (const fs::directory_entry& entry : fs::directory_iterator(reg.subdomainsDirectory, error)) {
    const std::string name = entry.path().filename().string();
    // Only folders named like a domain are domains; anything else was not made by us. The
    // lookups run under the heavy lock here only because no other thread uses the layer yet.
    if (entry.is_directory(error) && CheckDomainName(name)) {
      Register(name, ResolveDomain(name));
    }
  }
  if (error) {
    ServerLog(kLogFailures, "failed to list the domains: %s", error.message());
  }
  return VStatus::OK();
}

void VDomain::Close() {
  CloseTable();
  // No other thread uses the layer any more; its locks go back before the pool closes.
  registrySlot().reset();
}

void VDomain::CloseTable() {
  Registry& reg = registry();
  std::lock_guard<VLock> heavy(reg.heavy);
  if (!reg.started) {
    return;
  }
  const std::shared_ptr<const VDomainTable> table = reg.snapshot();
  for (auto it = table->rbegin(); it != table->rend(); ++it) {
    const std::shared_ptr<VDomain>& domain = *it;
    std::int32_t open = 0;
    {
      std::lock_guard<VLock> light(reg.light);
      open = domain->openAccountCountLocked();
    }
    // The record leaves the table either way, so shutdown always ends; handles still out
    // keep it alive until they are given back.
    if (open != 0) {
      ConsoleLine("+++ cannot remove DomainRecord: some accounts are open");
    }
    Unregister(domain);
  }
  reg.started = false;
}

VDomain::Addresses VDomain::ResolveDomain(std::string_view name) {
  const Registry& reg = registry();
  if (name.empty() || !reg.hooks.resolve) {
    return std::vector<std::uint32_t>{};
  }
  return reg.hooks.resolve(name);
}

std::shared_ptr<VDomain> VDomain::Register(std::string_view name, const Addresses& addresses) {
  Registry& reg = registry();
  const std::string directory =
      name.empty() ? reg.accountsDirectory : JoinPath(reg.subdomainsDirectory, name);
  std::shared_ptr<VDomain> domain(new VDomain(std::string(name), directory));
  domain->loadOptions();
  if (!domain->isMain()) {
    if (!addresses.ok()) {
      domain->log(kLogFailures, "DNS resolving failed: %s", addresses.status().text());
    } else {
      for (const std::uint32_t value : addresses.value()) {
        if (domain->ipAddresses_.size() >= 9) {  // at most nine addresses are kept
          break;
        }
        const VIPAddress address = VIPAddress::FromIPv4(value);
        if (reg.hooks.isLocalAddress && !reg.hooks.isLocalAddress(address)) {
          domain->log(kLogFailures, "IP address %i is not local", address.text());
        }
        domain->ipAddresses_.push_back(address);
      }
    }
  }
  std::lock_guard<VLock> light(reg.light);
  auto table = std::make_shared<VDomainTable>(*reg.table);
  table->push_back(domain);
  reg.table = std::move(table);
  return domain;
}

void VDomain::Unregister(const std::shared_ptr<VDomain>& domain) {
  Registry& reg = registry();
  domain->retired_ = true;
  std::lock_guard<VLock> light(reg.light);
  auto table = std::make_shared<VDomainTable>(*reg.table);
  std::erase(*table, domain);
  reg.table = std::move(table);
}

std::shared_ptr<VDomain> VDomain::FindDomain(std::string_view name) {
  Registry& reg = registry();
  const std::shared_ptr<const VDomainTable> table = reg.snapshot();
  if (table->empty()) {
    return nullptr;
  }
  if (name.empty() || EqualStringsNoCase(name, reg.serverDomainName)) {
    return table->front();
  }
  for (auto it = table->begin() + 1; it != table->end(); ++it) {
    if (EqualStringsNoCase((*it)->name(), name)) {
      return *it;
    }
  }
  return nullptr;
}

std::shared_ptr<VDomain> VDomain::FindDomainByIPAddress(const VIPAddress& address) {
  Registry& reg = registry();
  const std::shared_ptr<const VDomainTable> table = reg.snapshot();
  if (table->empty()) {
    return nullptr;
  }
  if (reg.hooks.isMainDomainAddress && reg.hooks.isMainDomainAddress(address)) {
    return table->front();
  }
  for (auto it = table->begin() + 1; it != table->end(); ++it) {
    const std::vector<VIPAddress>& addresses = (*it)->ipAddresses();
    if (std::find(addresses.begin(), addresses.end(), address) != addresses.end()) {
      return *it;
    }
  }
  return nullptr;
}

std::shared_ptr<VDomain> VDomain::MainDomain() {
  const std::shared_ptr<const VDomainTable> table = registry().snapshot();
  return table->empty() ? nullptr : table->front();
}

std::vector<std::shared_ptr<VDomain>> VDomain::AllDomains() {
  return *registry().snapshot();
}

VResult<VAccountHandle> VDomain::OpenAccount(std::string_view loginName,
                                             const VIPAddress* fromIPAddress) {
  const VLoginName login = SplitLoginName(loginName);
  std::shared_ptr<VDomain> domain;
  if (login.domain) {
    domain = FindDomain(*login.domain);
    if (domain == nullptr) {
      return VStatus::Error(tUnknownDomain);
    }
  } else {
    // A secondary domain with addresses of its own is reached with bare names through them.
    if (fromIPAddress != nullptr) {
      domain = FindDomainByIPAddress(*fromIPAddress);
    }
    if (domain == nullptr) {
      domain = MainDomain();
    }
    if (domain == nullptr) {
      return VStatus::Error(tUnknownAccount);
    }
  }
  return domain->openAccount(login.account);
}
