// "UserRemove/<domain>/<account>": asks to confirm, then removes an account with its
// mailboxes and its access rights.

#include <string>

#include "accounts/VAccount.h"
#include "accounts/VDomain.h"
#include "web/VAccountPages.h"
#include "web/VAccountPages_private.h"
#include "web/VWebStream.h"

namespace {

// Whether this request may remove the account; an account that cannot be opened has no
// rights to protect, and the removal itself reports what is wrong with it.
bool MayRemove(const VWebStream& stream, VDomain& domain, std::string_view accountName) {
  VResult<VAccountHandle> account = domain.openAccount(accountName);
  return !account.ok() || accountpages::MayChangeAccount(stream, *account.value());
}

}  // namespace

std::optional<VTemplate> VAccountRemoveWeb::webSettings(bool hasParameters, VWebStream& stream,
                                                        std::string_view document,
                                                        std::uint32_t* /*continueData*/) {
  using namespace accountpages;
  const auto names =
      SplitDomainAndAccount(PageArgument(document, VAccountPages::tAccountRemovePage));
  if (!names) {
    return std::nullopt;
  }
  const std::shared_ptr<VDomain> domain = DomainOfMarker(names->first);
  if (!domain) {
    return std::nullopt;
  }
  const std::string accountName(names->second);
  const std::string domainName = domain->isMain() ? std::string() : domain->name();
  const std::string suffix = domain->isMain() ? std::string() : std::string(".html");
  std::optional<std::string> result;
  if (hasParameters && HasField(stream, "Remove")) {
    if (!MayRemove(stream, *domain, accountName)) {
      result = VAccountPages::tMasterRequired;
    } else if (const VStatus removed = domain->removeAccount(accountName); removed.ok()) {
      return JumpPage(stream, "UserDeleted",
                      {{'N', accountName}, {'D', domainName}, {'S', suffix}});
    } else {
      result = removed.text();
    }
  }
  std::optional<VTemplate> page = LoadPage(stream, VAccountPages::tAccountRemovePage);
  if (page) {
    page->substituteStringWithHTMLEscapes(accountName, 'N');
    page->substituteStringWithHTMLEscapes(
        domain->isMain() ? std::string() : " in the " + domain->name() + " domain", 'S');
    page->substituteStringWithHTMLEscapes(DomainMarker(*domain), 'D');
    page->substituteHTMLResultCode(result);
  }
  return page;
}
