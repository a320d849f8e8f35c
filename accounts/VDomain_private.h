#pragma once
// Class-wide state of the domain layer, shared by the VDomain_*.cpp files only.

#include <memory>
#include <string>
#include <vector>

#include "accounts/VDomain.h"
#include "core/VLock.h"

using VDomainTable = std::vector<std::shared_ptr<VDomain>>;

struct VDomain::Registry {
  VLock heavy{"domain heavy"};
  VLock light{"domain light"};
  // The table, main domain first; replaced as a whole. The pointer is guarded by `light`.
  std::shared_ptr<const VDomainTable> table = std::make_shared<const VDomainTable>();
  // Set by Init before other threads use the layer, read without a lock afterwards.
  std::string accountsDirectory;
  std::string subdomainsDirectory;
  std::string serverDomainName;
  AddressHooks hooks;
  bool started = false;  // guarded by `heavy`

  std::shared_ptr<const VDomainTable> snapshot() {
    std::lock_guard<VLock> guard(light);
    return table;
  }
};

// The error texts of the domain layer.
inline constexpr char tIllegalDomainName[] = "illegal name for a domain";
inline constexpr char tDomainExists[] = "domain with this name already exists";
inline constexpr char tUnknownDomain[] = "unknown secondary domain name";
inline constexpr char tDomainAccountsOpen[] = "some domain accounts are open";
inline constexpr char tIllegalAccountName[] = "illegal name for an account";
inline constexpr char tUnknownAccount[] = "unknown user account";
inline constexpr char tAccountExists[] = "account with this name already exists";
inline constexpr char tAccountInUse[] = "account is in use";

// DOMAIN.settings inside a domain directory.
std::string DomainSettingsPath(const std::string& directory);
