// "UserRights/<account>" (Master realm): the access rights a main-domain account holds, as
// stored: an account with only "Master" shows only that box, though it passes every check.

#include <string>
#include <vector>

#include "accounts/VAccount.h"
#include "accounts/VDomain.h"
#include "core/VUtilities_Text.h"
#include "web/VAccountPages.h"
#include "web/VAccountPages_private.h"
#include "web/VWebForms.h"
#include "web/VWebStream.h"

namespace {

struct VRightField {
  const char* code;
  char letter;
};

constexpr VRightField kRights[] = {
    {VAccount::tMasterAccess, 'S'},
    {VAccount::tServerSettingsAccess, 'R'},
    {VAccount::tMonitorAccess, 'O'},
    {VAccount::tUserAccountsAccess, 'U'},
};

bool Holds(const std::vector<std::string>& codes, std::string_view code) {
  for (const std::string& held : codes) {
    if (EqualStringsNoCase(held, code)) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::optional<VTemplate> VAccountRightsWeb::webSettings(bool hasParameters, VWebStream& stream,
                                                        std::string_view document,
                                                        std::uint32_t* /*continueData*/) {
  using namespace accountpages;
  const std::string_view accountName = PageArgument(document, VAccountPages::tAccountRightsPage);
  VResult<VAccountHandle> account = VDomain::MainDomain()->openAccount(accountName);
  if (!account.ok()) {
    return std::nullopt;
  }
  std::optional<std::string> result;
  if (hasParameters) {
    std::vector<std::string> grant;
    std::vector<std::string> revoke;
    for (const VRightField& right : kRights) {
      bool checked = false;
      (void)stream.getBooleanParameter(right.code, checked);
      (checked ? grant : revoke).emplace_back(right.code);
    }
    result = account.value()->grantAccess(grant, revoke)
                 ? std::string(UpdatedResultCode)
                 : std::string(VAccountPages::tFailedToUpdate);
  }
  std::optional<VTemplate> page = LoadPage(stream, VAccountPages::tAccountRightsPage);
  if (!page) {
    return std::nullopt;
  }
  const std::vector<std::string> codes = account.value()->accessCodes();
  for (const VRightField& right : kRights) {
    const VTemplate box = FormHTMLCheckBox(right.code, 1, Holds(codes, right.code));
    page->substituteData(&box, right.letter);
  }
  page->substituteStringWithHTMLEscapes(account.value()->name(), 'N');
  page->substituteHTMLResultCode(result);
  return page;
}
