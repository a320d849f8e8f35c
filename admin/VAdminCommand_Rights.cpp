// "VAdminCommand (Rights)": the access rights of a main-domain account, the same four the
// web rights page shows, stored in Settings/Access.settings through the account's own
// read-change-write (so the web pages and this command never overwrite each other).

#include "admin/VAdminCommand.h"

#include <ostream>

#include "accounts/VAccount.h"
#include "accounts/VAccountNames.h"
#include "accounts/VDomain.h"
#include "core/VUtilities_Text.h"

namespace {

constexpr const char* kRights[] = {VAccount::tMasterAccess, VAccount::tServerSettingsAccess,
                                   VAccount::tMonitorAccess, VAccount::tUserAccountsAccess};

// The right's own spelling, whatever the letter case typed; null for an unknown right.
const char* KnownRight(std::string_view text) {
  for (const char* right : kRights) {
    if (EqualStringsNoCase(text, right)) {
      return right;
    }
  }
  return nullptr;
}

std::string RightsList() {
  std::string list;
  for (const char* right : kRights) {
    list += (list.empty() ? "" : ", ") + std::string(right);
  }
  return list;
}

}  // namespace

int VAdminCommand::changeRights(const std::vector<std::string>& args) {
  // Every change is checked before anything is opened: one unknown right writes nothing.
  std::vector<std::string> grant;
  std::vector<std::string> revoke;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& change = args[i];
    const char* right =
        change.size() > 1 ? KnownRight(std::string_view(change).substr(1)) : nullptr;
    if ((change.front() != '+' && change.front() != '-') || right == nullptr) {
      return refuseCommandLine("a change of rights is +RIGHT or -RIGHT, not '" + change +
                               "' (the rights are " + RightsList() + ")");
    }
    (change.front() == '+' ? grant : revoke).emplace_back(right);
  }
  const VLoginName login = SplitLoginName(args[0]);
  const std::shared_ptr<VDomain> mainDomain = VDomain::MainDomain();
  if (login.domain) {
    const std::shared_ptr<VDomain> domain = VDomain::FindDomain(*login.domain);
    if (domain == nullptr) {
      return fail("unknown secondary domain name");
    }
    if (domain != mainDomain) {
      return fail("only accounts of the main domain hold access rights");
    }
  }
  if (mainDomain == nullptr) {
    return fail("the main domain is not open");
  }
  VResult<VAccountHandle> account = mainDomain->openAccount(login.account);
  if (!account.ok()) {
    return fail(account.status().text());
  }
  if ((!grant.empty() || !revoke.empty()) && !account.value()->grantAccess(grant, revoke)) {
    return fail("failed to write the access rights");
  }
  // In the order of the web page, then any other code a hand-edited file holds.
  const std::vector<std::string> codes = account.value()->accessCodes();
  for (const char* right : kRights) {
    for (const std::string& code : codes) {
      if (EqualStringsNoCase(code, right)) {
        out_ << code << "\n";
      }
    }
  }
  for (const std::string& code : codes) {
    if (KnownRight(code) == nullptr) {
      out_ << code << "\n";
    }
  }
  if (codes.empty()) {
    out_ << "no access rights\n";
  }
  return kOK;
}
