#include "web/VHTTPAdminInput.h"

#include "accounts/VAccount.h"
#include "core/VServer.h"
#include "core/VUtilities_Text.h"
#include "web/VMetricsPage.h"
#include "web/VTrafficPage.h"

namespace {

struct VRealm {
  const char* name;
  const char* accessRight;
  std::unique_ptr<VPrefixCaller>* registry;
  bool folderPages;  // names ending in "/" and the empty name are pages too
};

const VRealm kRealms[] = {
    {"Settings", VAccount::tServerSettingsAccess, &WebSettingsProcessors, false},
    {"Monitor", VAccount::tMonitorAccess, &WebMonitorProcessors, false},
    {"Accounts", VAccount::tUserAccountsAccess, &WebAccountsProcessors, true},
    {"Master", VAccount::tMasterAccess, &WebMasterProcessors, false},
};

bool IsRealmDocument(const VRealm& realm, std::string_view document) {
  if (document.size() >= 5 && EqualStringsNoCase(document.substr(document.size() - 5), ".html")) {
    return true;
  }
  return realm.folderPages && (document.empty() || document.back() == '/');
}

}  // namespace

std::string VHTTPAdminInput::directoryName() const {
  return JoinPath(ApplicationDirectoryName, tFolderName);
}

void VHTTPAdminInput::retrieveFromSite() {
  std::string_view name = documentName_;
  if (name.empty() || name.front() != '/') {
    return;
  }
  name.remove_prefix(1);
  for (const VRealm& realm : kRealms) {
    std::string_view rest = name;
    if (!DoesBeginWithNoCase(rest, realm.name) || rest.empty() || rest.front() != '/') {
      continue;
    }
    rest.remove_prefix(1);
    theRealm_ = realm.name;
    isRealmPage_ = true;
    // A form sent from another site's page must not change anything here.
    if (hasParameters() && isCrossSiteRequest()) {
      log(kLogProblems, "cross-site request refused");
      denyRequest();
      return;
    }
    if (!checkAccessCode(realm.accessRight)) {
      return;
    }
    if (realm.registry == &WebMonitorProcessors && rest == tMetricsDocument) {
      setContentType(tMetricsContentType);
      response_ = VTemplate(MetricsPage());
      return;
    }
    if (realm.registry == &WebMonitorProcessors && rest == tTrafficDocument) {
      setContentType("text/html");
      response_ = VTemplate(TrafficPage());
      return;
    }
    if (IsRealmDocument(realm, rest)) {
      retrieveFromRealm(realm.registry->get(), rest);
    }
    return;
  }
  retrieveStaticFile(name);
}
