// "account-password NAME [--hash]" and "hash-passwords": the stored passwords. A password
// is stored as a hash (see VAccount::HashClearPassword); --hash imports a crypt(3) hash made
// elsewhere (mkpasswd, another server's user table) without ever seeing the password.

#include "admin/VAdminCommand.h"

#include <limits>
#include <string>
#include <vector>

#include "accounts/VAccount.h"
#include "accounts/VDomain.h"
#include "accounts/VPasswordHash.h"

int VAdminCommand::setPassword(const std::vector<std::string>& args) {
  const bool isHash = args.size() == 2;
  std::string password;
  if (!std::getline(input_, password)) {
    return fail(isHash ? "no password hash on standard input" : "no password on standard input");
  }
  if (!password.empty() && password.back() == '\r') {
    password.pop_back();
  }
  if (isHash && !VPasswordHash::IsImportableHash(password)) {
    return fail("not a crypt(3) hash of yescrypt, SHA-512, bcrypt or another accepted method");
  }
  if (!isHash && (password.empty() || password.size() > VAccount::kPasswordMax)) {
    return fail("the password must have 1 to 99 characters");
  }
  VResult<VAccountHandle> account = VDomain::OpenAccount(args[0], nullptr);
  if (!account.ok()) {
    return fail(account.status().text());
  }
  const bool written =
      isHash ? account.value()->setPasswordHash(password) : account.value()->setPassword(password);
  std::fill(password.begin(), password.end(), '\0');
  return written ? kOK : fail("failed to write the account settings");
}

int VAdminCommand::hashPasswords() {
  std::vector<std::shared_ptr<VDomain>> domains = {VDomain::MainDomain()};
  std::int32_t total = 0;
  for (const std::string& name : VDomain::ListDomains({}, total)) {
    domains.push_back(VDomain::FindDomain(name));
  }
  int hashed = 0;
  int failed = 0;
  for (const std::shared_ptr<VDomain>& domain : domains) {
    if (domain == nullptr) {
      continue;
    }
    std::int32_t count = std::numeric_limits<std::int32_t>::max();
    for (const VAccountListEntry& entry : domain->listAccounts({}, count, false)) {
      VResult<VAccountHandle> account = domain->openAccount(entry.name);
      if (!account.ok()) {
        ++failed;
        err_ << "zelmora-admin: " << entry.name << ": " << account.status().text() << "\n";
        continue;
      }
      const bool hadClear = account.value()->options()->contains(VAccount::keyPassword) &&
                            !VAccount::KeepsClearPassword(*account.value()->options());
      if (!account.value()->hashStoredPassword()) {
        ++failed;
        err_ << "zelmora-admin: " << entry.name << ": failed to write the account settings\n";
      } else if (hadClear) {
        ++hashed;
        out_ << (domain->isMain() ? entry.name : entry.name + "@" + domain->name()) << "\n";
      }
    }
  }
  out_ << hashed << (hashed == 1 ? " password" : " passwords") << " stored as hashes\n";
  return failed == 0 ? kOK : kFailed;
}
