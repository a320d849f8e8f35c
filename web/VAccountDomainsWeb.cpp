// "Domains": the secondary domains whose name contains the filter, with the number of open
// accounts, of open attempts and the last attempt, and a form that creates a domain.

#include <string>
#include <vector>

#include "accounts/VDomain.h"
#include "web/VAccountPages.h"
#include "web/VAccountPages_private.h"
#include "web/VWebForms.h"
#include "web/VWebStream.h"

namespace {

constexpr std::size_t kFilterMax = 99;
constexpr std::size_t kNewNameMax = 99;

std::string DomainRow(std::string_view name) {
  const std::string escaped = EscapeHTML(name);
  std::int32_t open = 0;
  std::int32_t hits = 0;
  std::uint32_t lastOpened = 0;
  if (const std::shared_ptr<VDomain> domain = VDomain::FindDomain(name)) {
    domain->getNOpenAccounts(open, hits, lastOpened);
  }
  return "<TR><TD><A HREF=\"UserList/" + escaped + ".html\">" + escaped +
         "</A></TD><TD Align=Right>" + std::to_string(open) + "</TD><TD Align=Right>" +
         std::to_string(hits) + "</TD><TD>" +
         (lastOpened != 0 ? accountpages::ShortDateTime(lastOpened) : std::string("Not Yet")) +
         "</TD><TD><A HREF=\"Domain/" + escaped + ".html\">Options</A></TD></TR>\r\n";
}

}  // namespace

std::optional<VTemplate> VAccountDomainsWeb::webSettings(bool hasParameters, VWebStream& stream,
                                                         std::string_view /*document*/,
                                                         std::uint32_t* /*continueData*/) {
  using namespace accountpages;
  std::string filter;
  std::string newName;
  std::optional<std::string> result;
  if (hasParameters) {
    filter = FieldText(stream, "Filter", kFilterMax);
    newName = FieldText(stream, "NewName", kNewNameMax);
    if (HasField(stream, "Create")) {
      const VStatus created = VDomain::CreateDomain(newName);
      if (created.ok()) {
        result = std::string(CreatedResultCode);
        ShortenFilterFor(filter, newName);
      } else {
        result = created.text();
      }
    }
  }
  std::optional<VTemplate> page = LoadPage(stream, VAccountPages::tDomainsPage);
  if (!page) {
    return std::nullopt;
  }
  std::int32_t total = 0;
  const std::vector<std::string> names = VDomain::ListDomains(filter, total);
  std::string rows;
  for (const std::string& name : names) {
    rows += DomainRow(name);
  }
  page->substituteString(rows, 'U');
  page->substituteNumber(static_cast<std::int32_t>(names.size()), 'C');
  page->substituteNumber(total, 'T');
  const VTemplate filterField = FormHTMLStringField("Filter", filter, false, 30, kFilterMax);
  page->substituteData(&filterField, 'F');
  const VTemplate newNameField = FormHTMLStringField("NewName", newName, false, 30, kNewNameMax);
  page->substituteData(&newNameField, 'N');
  page->substituteHTMLResultCode(result);
  return page;
}
