#include "web/VAccountPages.h"

#include "core/VServer.h"
#include "web/VPageRegistries.h"
#include "web/VPrefixCaller.h"

namespace {

struct VPages {
  VAccountDomainsWeb domains;
  VDomainSettingWeb domain;
  VDomainRemoveWeb domainRemove;
  VAccountListWeb accounts;
  VAccountSettingWeb account;
  VAccountRemoveWeb accountRemove;
  VAccountRightsWeb rights;
  VAccountRightsListWeb rightsList;
};

VPages& ThePages() {
  static VPages pages;
  return pages;
}

}  // namespace

void VAccountPages::init() {
  VPages& pages = ThePages();
  if (WebAccountsProcessors) {
    WebAccountsProcessors->insertObject(&pages.domains, tDomainsPage, true);
    WebAccountsProcessors->insertObject(&pages.domain, tOneDomainPage, false);
    WebAccountsProcessors->insertObject(&pages.domainRemove, tDomainRemovePage, false);
    WebAccountsProcessors->insertObject(&pages.accounts, tAccountsPage, false);
    WebAccountsProcessors->insertObject(&pages.account, tOneAccountPage, false);
    WebAccountsProcessors->insertObject(&pages.accountRemove, tAccountRemovePage, false);
  }
  if (WebMasterProcessors) {
    WebMasterProcessors->insertObject(&pages.rights, tAccountRightsPage, false);
    WebMasterProcessors->insertObject(&pages.rightsList, tRightsListPage, true);
  }
}

void VAccountPages::close() {
  VPages& pages = ThePages();
  if (WebAccountsProcessors) {
    for (const VWebProcessor* page : std::initializer_list<const VWebProcessor*>{
             &pages.domains, &pages.domain, &pages.domainRemove, &pages.accounts, &pages.account,
             &pages.accountRemove}) {
      WebAccountsProcessors->removeObject(page);
    }
  }
  if (WebMasterProcessors) {
    WebMasterProcessors->removeObject(&pages.rights);
    WebMasterProcessors->removeObject(&pages.rightsList);
  }
}
