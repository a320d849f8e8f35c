// Creating, renaming, removing and listing secondary domains. All under the heavy lock, so
// these never interleave with each other or with the creation of account objects. A new name's
// addresses are looked up before the lock is taken: opening an account (delivery, logins, the
// pages) needs that lock, and a silent name server would hold them all for its time-out.

#include "accounts/VDomain.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <mutex>

#include "accounts/VAccountNames.h"
#include "accounts/VDomain_private.h"
#include "core/VFiles.h"
#include "core/VServer.h"
#include "core/VUtilities_Text.h"
#include "mailbox/VClosedMailboxCache.h"

namespace fs = std::filesystem;

namespace {

// The secondary domain of that name, or nullptr (the main domain never matches).
std::shared_ptr<VDomain> FindSecondaryDomain(std::string_view name) {
  std::shared_ptr<VDomain> domain = VDomain::FindDomain(name);
  return (domain != nullptr && !domain->isMain()) ? domain : nullptr;
}

}  // namespace

VStatus VDomain::CreateDomain(std::string_view name) {
  if (!CheckDomainName(name)) {
    return VStatus::Error(tIllegalDomainName);
  }
  // Checked before the lookup, so a name that cannot be created costs no DNS time, and again
  // under the lock, as another session may have created it meanwhile.
  if (FindDomain(name) != nullptr) {
    return VStatus::Error(tDomainExists);
  }
  const Addresses addresses = ResolveDomain(name);
  VResult<std::shared_ptr<VDomain>> created = RegisterNewDomain(name, addresses);
  if (!created.ok()) {
    return created.status();
  }
  // Its key is made once the heavy lock is free again: recording the selector takes it.
  created.value()->makeMissingDKIMKey();
  return VStatus::OK();
}

VResult<std::shared_ptr<VDomain>> VDomain::RegisterNewDomain(std::string_view name,
                                                             const Addresses& addresses) {
  Registry& reg = registry();
  std::lock_guard<VLock> heavy(reg.heavy);
  if (!reg.started) {
    return VStatus::Error("failed to register a domain");
  }
  if (FindDomain(name) != nullptr) {
    return VStatus::Error(tDomainExists);
  }
  const std::string directory = JoinPath(reg.subdomainsDirectory, name);
  if (::mkdir(directory.c_str(), kFolderPermissions) != 0) {
    ServerLog(kLogFailures, "failed to create domain directory %s: %e", directory, errno);
    return VStatus::Error("failed to create domain directory");
  }
  ::chmod(directory.c_str(), kFolderPermissions);  // whatever the umask took away
  if (!WriteSettingsFile(DomainSettingsPath(directory), VSettings()).ok()) {
    std::error_code ignored;
    fs::remove_all(directory, ignored);
    return VStatus::Error("failed to create domain settings file");
  }
  const std::shared_ptr<VDomain> domain = Register(name, addresses);
  domain->log(kLogMajor, "domain created");
  return domain;
}

VStatus VDomain::RenameDomain(std::string_view oldName, std::string_view newName) {
  if (!CheckDomainName(oldName) || !CheckDomainName(newName)) {
    return VStatus::Error(tIllegalDomainName);
  }
  if (FindDomain(newName) != nullptr) {
    return VStatus::Error(tDomainExists);
  }
  const Addresses addresses = ResolveDomain(newName);
  Registry& reg = registry();
  std::lock_guard<VLock> heavy(reg.heavy);
  if (FindDomain(newName) != nullptr) {
    return VStatus::Error(tDomainExists);
  }
  const std::shared_ptr<VDomain> domain = FindSecondaryDomain(oldName);
  if (domain == nullptr) {
    return VStatus::Error(tUnknownDomain);
  }
  {
    std::lock_guard<VLock> light(reg.light);
    if (domain->openAccountCountLocked() != 0) {
      return VStatus::Error(tDomainAccountsOpen);
    }
  }
  // No account can open meanwhile: opening a closed account needs the heavy lock.
  const std::string newDirectory = JoinPath(reg.subdomainsDirectory, newName);
  // rename() would silently replace an empty folder left under the new name.
  std::error_code error;
  bool moved = !fs::exists(newDirectory, error) && !error;
  if (moved) {
    VClosedMailboxCache::Shared().forgetUnder(domain->directoryName());
    VClosedMailboxCache::Shared().forgetUnder(newDirectory);
    fs::rename(domain->directoryName(), newDirectory, error);
    moved = !error;
  }
  if (!moved) {
    domain->log(kLogFailures, "failed to rename the domain folder");
    return VStatus::Error("failed to rename the domain folder");
  }
  domain->log(kLogMajor, "renamed into '%s'", newName);
  Unregister(domain);
  Register(newName, addresses);
  return VStatus::OK();
}

VStatus VDomain::RemoveDomain(std::string_view name, bool emptyOnly) {
  Registry& reg = registry();
  std::lock_guard<VLock> heavy(reg.heavy);
  if (!CheckDomainName(name)) {
    return VStatus::Error(tIllegalDomainName);
  }
  const std::shared_ptr<VDomain> domain = FindSecondaryDomain(name);
  if (domain == nullptr) {
    return VStatus::Error(tUnknownDomain);
  }
  {
    std::lock_guard<VLock> light(reg.light);
    if (domain->openAccountCountLocked() != 0) {
      return VStatus::Error(tDomainAccountsOpen);
    }
  }
  if (emptyOnly) {
    std::int32_t count = 1;  // one entry is enough to know
    (void)domain->listAccounts({}, count, false);
    if (count != 0) {
      return VStatus::Error("domain not empty");
    }
  }
  std::error_code error;
  VClosedMailboxCache::Shared().forgetUnder(domain->directoryName());
  fs::remove_all(domain->directoryName(), error);
  if (error) {
    domain->log(kLogFailures, "failed to delete the domain folder: %s", error.message());
    return VStatus::Error("failed to delete the domain folder");
  }
  domain->log(kLogMajor, "domain removed");
  Unregister(domain);
  return VStatus::OK();
}

std::vector<std::string> VDomain::ListDomains(std::string_view filter, std::int32_t& totalDomains) {
  std::lock_guard<VLock> heavy(registry().heavy);
  const std::shared_ptr<const VDomainTable> table = registry().snapshot();
  std::vector<std::string> names;
  totalDomains = 0;
  for (const std::shared_ptr<VDomain>& domain : *table) {
    if (domain->isMain()) {
      continue;
    }
    ++totalDomains;
    if (MatchFilter(domain->name(), filter)) {
      names.push_back(domain->name());
    }
  }
  return names;
}
