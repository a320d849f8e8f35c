// "Rights" (Master realm): who holds which access right, as the rights file says, each name
// leading to its account's rights page. A right is given to a new account from that
// account's page (the accounts list leads there); an entry whose account no longer exists
// is shown without a link, so nothing sends the administrator to a missing page.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "accounts/VAccount.h"
#include "accounts/VDomain.h"
#include "web/VAccountPages.h"
#include "web/VAccountPages_private.h"

namespace {

std::string JoinCodes(const std::vector<std::string>& codes) {
  std::string joined;
  for (const std::string& code : codes) {
    joined.append(joined.empty() ? "" : ", ").append(code);
  }
  return joined.empty() ? std::string("(none)") : joined;
}

std::string HolderRow(const std::string& name, const std::vector<std::string>& codes) {
  const std::string shown = EscapeHTML(name);
  const bool exists = VDomain::MainDomain()->openAccount(name).ok();
  std::string row = "<tr><td>";
  if (exists) {
    row += "<a href=\"" + std::string(VAccountPages::tAccountRightsPage) + "/" + shown +
           ".html\">" + shown + "</a>";
  } else {
    row += shown + " <small>(no such account)</small>";
  }
  return row + "</td><td>" + EscapeHTML(JoinCodes(codes)) + "</td></tr>\n";
}

}  // namespace

std::optional<VTemplate> VAccountRightsListWeb::webSettings(bool /*hasParameters*/,
                                                            VWebStream& stream,
                                                            std::string_view /*document*/,
                                                            std::uint32_t* /*continueData*/) {
  std::optional<VTemplate> page = accountpages::LoadPage(stream, VAccountPages::tRightsListPage);
  if (!page) {
    return std::nullopt;
  }
  std::string rows;
  const std::vector<std::pair<std::string, std::vector<std::string>>> holders =
      VAccount::rightsHolders();
  for (const auto& [name, codes] : holders) {
    rows += HolderRow(name, codes);
  }
  page->substituteNumber(static_cast<std::int32_t>(holders.size()), 'C');
  page->substituteString(rows, 'U');
  return page;
}
