#include "web/VHTTPAdminInput.h"

#include "accounts/VAccount.h"
#include "core/VServer.h"
#include "core/VUtilities_Text.h"
#include "web/VAdminNavigation.h"
#include "web/VGeneralSettingsPage.h"
#include "web/VHealthPages.h"
#include "web/VMetricsPage.h"
#include "web/VPageRegistries.h"
#include "web/VTrafficPage.h"

namespace {

struct VRealm {
  const char* name;
  const char* accessRight;
  std::unique_ptr<VPrefixCaller>* registry;
  bool folderPages;  // names ending in "/" and the empty name are pages too
};

// In place of the dashboard, for a visitor who sent no Monitor login with the start page.
constexpr const char* tDashboardLogin =
    "<p><a href=\"/Monitor/Health\">Server health</a>: the queue, today's messages, the "
    "certificates, the disk and the deliverability checks (Monitor right).</p>\n";

const VRealm kRealms[] = {
    {"Settings", VAccount::tServerSettingsAccess, &WebSettingsProcessors, false},
    {"Monitor", VAccount::tMonitorAccess, &WebMonitorProcessors, false},
    {"Accounts", VAccount::tUserAccountsAccess, &WebAccountsProcessors, true},
    {"Master", VAccount::tMasterAccess, &WebMasterProcessors, false},
};

// A page that only reads the fields of a GET: a log file shown through a filter. Every other
// page is given fields only by a POST with the login's token, so a link or an image on
// another site cannot change anything, even when the browser sends no Origin or Referer.
bool ReadsQueryFields(const VRealm& realm, std::string_view document) {
  return realm.registry == &WebMonitorProcessors && DoesBeginWithNoCase(document, "Log/");
}

bool IsRealmDocument(const VRealm& realm, std::string_view document) {
  if (document.size() >= 5 && EqualStringsNoCase(document.substr(document.size() - 5), ".html")) {
    return true;
  }
  return realm.folderPages && (document.empty() || document.back() == '/');
}

// The realm whose folder `path` (after the leading "/") lies in, or null; `rest` gets what
// follows the realm's "/".
const VRealm* RealmOf(std::string_view path, std::string_view& rest) {
  for (const VRealm& realm : kRealms) {
    rest = path;
    if (DoesBeginWithPathComponent(rest, realm.name)) {
      return &realm;
    }
  }
  return nullptr;
}

}  // namespace

bool VHTTPAdminInput::takesPost(std::string_view target) const {
  const std::string_view path = target.substr(0, target.find('?'));
  std::string_view rest;
  return !path.empty() && path.front() == '/' && RealmOf(path.substr(1), rest) != nullptr;
}

std::string VHTTPAdminInput::directoryName() const {
  return JoinPath(ApplicationDirectoryName, tFolderName);
}

void VHTTPAdminInput::retrieveFromSite() {
  std::string_view name = documentName_;
  if (name.empty() || name.front() != '/') {
    return;
  }
  name.remove_prefix(1);
  std::string_view rest;
  if (const VRealm* found = RealmOf(name, rest)) {
    const VRealm& realm = *found;
    theRealm_ = realm.name;
    isRealmPage_ = true;
    // Before any password is asked for: a browser never sends one in clear from afar.
    if (loginNeedsTLS()) {
      forbidRequest("a login without TLS (RequireTLSForLogin)");
      return;
    }
    if (!checkAccessCode(realm.accessRight)) {
      return;
    }
    if (method() == VHTTPMethod::kPost) {
      if (!acceptFormPost()) {
        return;
      }
      useFormFields(body_);
    } else if (ReadsQueryFields(realm, rest)) {
      useFormFields(query_);
    } else if (!query_.empty()) {
      log(kLogProblems, "form fields in a GET ignored: a change is sent by POST");
    }
    if (realm.registry == &WebMonitorProcessors && rest == tMetricsDocument) {
      setContentType(tMetricsContentType);
      response_ = VTemplate(MetricsPage());
      return;
    }
    if (realm.registry == &WebMonitorProcessors && rest == tHealthDocument) {
      setContentType("text/html");
      response_ = VTemplate(HealthPageHTML(CurrentHealthFigures(), ServerDomainName));
      return;
    }
    if (realm.registry == &WebMonitorProcessors && rest == tDoctorDocument) {
      setContentType("text/html");
      // A POST came with this login's token (above): the button asks for a run now.
      response_ = VTemplate(DoctorPage(method() == VHTTPMethod::kPost));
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
  if (method() == VHTTPMethod::kPost) {
    refuseMethod("GET, HEAD");  // a file takes no form
    return;
  }
  retrieveStaticFile(name);
  // The start page is where an administrator looks first: certificates about to end show there,
  // and to a login that may watch the server (Monitor) its health; nobody else sees the
  // queue's and the doctor's figures.
  if (response_ && (name.empty() || name == "default.html")) {
    response_->substituteText(CertificateWarningsHTML(), 'W');
    bool passwordRefused = false;
    const bool monitor =
        !loginNeedsTLS() && credentialsGrant(VAccount::tMonitorAccess, passwordRefused);
    response_->substituteText(monitor ? DashboardHTML(CurrentHealthFigures()) : tDashboardLogin,
                              'D');
  }
}

void VHTTPAdminInput::completePage(VTemplate& page) {
  // A realm page knows its login; the start page and the files ask for none. The login's
  // codes are read once for all the groups.
  const std::vector<std::string> codes = loginAccessCodes();
  const VAdminNavigation::RightCheck holds = [&codes](std::string_view right) {
    return VAccount::CodesGrant(codes, right);
  };
  const std::string navigation =
      VAdminNavigation::HTML(loginName().empty() ? nullptr : &holds, documentName_);
  (void)VAdminNavigation::InsertAfterHeader(page, navigation);
}
