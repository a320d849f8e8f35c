// "UserList/<domain>": the accounts of a domain whose name contains the filter (500 at most),
// with their type, size and last login, and a form that creates an account.

#include <algorithm>
#include <string>
#include <vector>

#include "accounts/VAccount.h"
#include "accounts/VDomain.h"
#include "web/VAccountPages.h"
#include "web/VAccountPages_private.h"
#include "web/VWebForms.h"
#include "web/VWebStream.h"

namespace {

constexpr std::size_t kFilterMax = 49;
constexpr std::size_t kNewNameMax = 49;
constexpr std::int32_t kListedMax = 500;

// The entry extension of each type of the "NewType" menu, in menu order.
const char* AccountTypeExtension(std::int32_t type) {
  return type == 0 ? VAccount::FolderAccountExtension : VAccount::UnixMailboxExtension;
}

std::string TypeName(std::string_view fileName) {
  const std::string type = VAccount::AccountTypeOfPath(fileName);
  const std::vector<std::string>& names = VAccount::accountTypeNames();
  if (type == VAccount::FolderAccountExtension) {
    return names[0];
  }
  if (VAccount::IsMailboxAccountType(type)) {
    return names[1];
  }
  return "????";
}

std::string AccountRow(const VAccountListEntry& entry, bool details) {
  std::int64_t size = entry.size;
  std::optional<std::uint32_t> lastLogin;
  if (details) {
    size = -1;
    if (entry.info) {
      std::int32_t used = -1;
      if (entry.info->getInt(used, 0, std::numeric_limits<std::int32_t>::max(),
                             VAccount::keyStorageUsed)) {
        size = used;
      }
      std::string login;
      if (entry.info->getString(login, 63, VAccount::keyLastLogin)) {
        lastLogin = VAccount::ParseLoginTime(login);
      }
    }
  } else if (entry.modified > 0) {
    lastLogin = static_cast<std::uint32_t>(entry.modified);
  }
  const std::string escaped = EscapeHTML(entry.name);
  return "<TR><TD><A HREF=\"../User/^R/" + escaped + ".html\">" + escaped + "</A></TD><TD>" +
         TypeName(entry.fileName) + "</TD><TD Align=Right>" +
         (size >= 0 ? std::to_string((size + 1023) / 1024) + "K" : std::string("???")) +
         "</TD><TD Align=Right>" +
         (lastLogin ? accountpages::ShortDateTime(*lastLogin) : std::string("---")) +
         "</TD></TR>\r\n";
}

}  // namespace

std::optional<VTemplate> VAccountListWeb::webSettings(bool hasParameters, VWebStream& stream,
                                                      std::string_view document,
                                                      std::uint32_t* /*continueData*/) {
  using namespace accountpages;
  const std::shared_ptr<VDomain> domain =
      DomainOfMarker(PageArgument(document, VAccountPages::tAccountsPage));
  if (!domain) {
    return std::nullopt;
  }
  std::string filter;
  std::string newName;
  bool details = false;
  std::optional<std::string> result;
  if (hasParameters) {
    filter = FieldText(stream, "Filter", kFilterMax);
    newName = FieldText(stream, "NewName", kNewNameMax);
    (void)stream.getBooleanParameter("Details", details);
    if (HasField(stream, "Create")) {
      std::int32_t type = 0;
      const auto lastType = static_cast<std::int32_t>(VAccount::accountTypeNames().size()) - 1;
      if (!stream.getNumericParameter("NewType", type, 0, lastType)) {
        result = std::string(ParameterErrorCode);
      } else if (const VStatus created = domain->createAccount(newName, AccountTypeExtension(type));
                 !created.ok()) {
        result = created.text();
      } else {
        ShortenFilterFor(filter, newName);
        return JumpPage(stream, "UserCreateJump", {{'N', newName}, {'D', DomainMarker(*domain)}});
      }
    }
  }
  std::optional<VTemplate> page = LoadPage(stream, VAccountPages::tAccountsPage);
  if (!page) {
    return std::nullopt;
  }
  std::int32_t count = kListedMax;
  std::vector<VAccountListEntry> entries = domain->listAccounts(filter, count, details);
  if (entries.size() > static_cast<std::size_t>(kListedMax)) {
    entries.resize(kListedMax);
  }
  std::sort(entries.begin(), entries.end(),
            [](const VAccountListEntry& a, const VAccountListEntry& b) {
              return a.fileName < b.fileName;
            });
  std::vector<std::string_view> typeNames(VAccount::accountTypeNames().begin(),
                                          VAccount::accountTypeNames().end());
  const VTemplate typeMenu = FormHTMLMenu("NewType", {}, typeNames, 0);
  page->substituteData(&typeMenu, 'Y');
  const VTemplate filterField = FormHTMLStringField("Filter", filter, false, 30, kFilterMax);
  page->substituteData(&filterField, 'F');
  const VTemplate newNameField = FormHTMLStringField("NewName", newName, false, 30, kNewNameMax);
  page->substituteData(&newNameField, 'N');
  page->substituteStringWithHTMLEscapes(domain->isMain() ? std::string("User") : domain->name(),
                                        'D');
  page->substituteHTMLResultCode(result);
  std::string rows;
  for (const VAccountListEntry& entry : entries) {
    rows += AccountRow(entry, details);
  }
  page->substituteString(rows, 'U');
  page->substituteStringWithHTMLEscapes(DomainMarker(*domain), 'R');
  page->substituteNumber(static_cast<std::int32_t>(entries.size()), 'C');
  page->substituteNumber(count, 'T');
  const VTemplate detailsBox = FormHTMLCheckBox("Details", 1, details);
  page->substituteData(&detailsBox, 'E');
  return page;
}
