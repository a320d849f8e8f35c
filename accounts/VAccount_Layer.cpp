// Start and stop of the whole accounts layer.

#include "accounts/VAccount.h"

#include "accounts/VDomain.h"
#include "core/VServer.h"
#include "mailbox/VClosedMailboxCache.h"

VStatus VAccount::Init() {
  return Init(BaseDirectoryName, ServerDomainName);
}

VStatus VAccount::Init(const std::string& baseDirectory, std::string_view serverDomainName) {
  // The mailbox folder locks first: creating the postmaster below may already use them.
  initFiles();
  const VStatus domains = VDomain::Init(baseDirectory, serverDomainName);
  if (!domains.ok()) {
    return domains;
  }
  initRights(JoinPath(JoinPath(baseDirectory, "Settings"),
                      std::string(tAccessRightsName) + "." + settingsExtension));
  // The account pages, the mailbox folders and the mailbox layer start here, in that order,
  // once they exist.
  const std::shared_ptr<VDomain> mainDomain = VDomain::MainDomain();
  if (mainDomain != nullptr && !mainDomain->accountExists(tPostmaster)) {
    const VStatus created = mainDomain->createAccount(tPostmaster, FolderAccountExtension);
    if (!created.ok()) {
      ServerLog(kLogCrashesOnly, "failed to create the postmaster account: %s", created.text());
    }
  }
  return VStatus::OK();
}

void VAccount::Close() {
  // The mailbox layer stops here first, once it exists.
  closeRights();
  // The mailbox folders and the account pages stop here, once they exist.
  VDomain::Close();
  // Every mailbox has closed: what they left for their next open goes now.
  VClosedMailboxCache::Shared().clear();
  closeFiles();
}
