#include "web/VAdminNavigation.h"

#include "accounts/VAccount.h"
#include "core/VUtilities_Text.h"
#include "web/VTemplate.h"

namespace {

constexpr std::string_view tHeaderEnd = "</header>";

// One entry: a link, the page shown (a link marked as current), or a name without a link.
void AppendEntry(std::string& html, const VAdminNavigation::Link& link, bool linked,
                 std::string_view current) {
  if (!linked) {
    html.append("<span class=\"locked\">").append(link.title).append("</span> ");
    return;
  }
  html.append("<a href=\"").append(link.address).append("\"");
  if (EqualStringsNoCase(link.address, current)) {
    html.append(" aria-current=\"page\"");
  }
  html.append(">").append(link.title).append("</a> ");
}

}  // namespace

const std::vector<VAdminNavigation::Group>& VAdminNavigation::Groups() {
  static const std::vector<Group> groups = {
      {"Settings",
       VAccount::tServerSettingsAccess,
       {{"General", "/Settings/General.html"},
        {"Queue &amp; DNS", "/Settings/Obscure.html"},
        {"Access", "/Settings/Access.html"},
        {"IP lists", "/Settings/IPAddresses.html"},
        {"Router", "/Settings/Router.html"},
        {"SMTP", "/Settings/SMTP.html"},
        {"Local delivery", "/Settings/LOCAL.html"},
        {"POP", "/Settings/POP.html"},
        {"IMAP", "/Settings/IMAP.html"},
        {"HTTP", "/Settings/HTTP.html"}}},
      {"Accounts",
       VAccount::tUserAccountsAccess,
       {{"Domains", "/Accounts/Domains.html"},
        {"Accounts", "/Accounts/UserList/*.html"},
        {"Main domain", "/Accounts/Domain/*.html"}}},
      {"Monitor",
       VAccount::tMonitorAccess,
       {{"Health", "/Monitor/Health"},
        {"Queue", "/Monitor/Queue.html"},
        {"Traffic", "/Monitor/Traffic"},
        {"Deliverability", "/Monitor/Doctor"},
        {"Log files", "/Monitor/LogList.html"},
        {"Metrics", "/Monitor/metrics"}}},
      {"Master", VAccount::tMasterAccess, {{"Access rights", "/Master/Rights.html"}}},
  };
  return groups;
}

std::string VAdminNavigation::HTML(const RightCheck* holds, std::string_view current) {
  std::string html = "<nav class=\"site\" aria-label=\"Administration\"><ul>\n";
  for (const Group& group : Groups()) {
    const bool linked = holds == nullptr || (*holds)(group.accessRight);
    html.append("<li><span class=\"group\">").append(group.title);
    if (holds == nullptr) {
      html.append("<small>").append(group.accessRight).append(" right</small>");
    } else if (!linked) {
      html.append("<small>needs ").append(group.accessRight).append("</small>");
    }
    html.append("</span><span class=\"links\">");
    for (const Link& link : group.links) {
      AppendEntry(html, link, linked, current);
    }
    html.append("</span></li>\n");
  }
  html.append("</ul></nav>\n");
  return html;
}

bool VAdminNavigation::InsertAfterHeader(VTemplate& page, std::string_view navigation) {
  const std::size_t header = page.bytes().find(tHeaderEnd);
  if (header == std::string::npos) {
    return false;
  }
  std::size_t position = header + tHeaderEnd.size();
  if (position < page.size() && page.bytes()[position] == '\n') {
    ++position;
  }
  return page.insertBytes(navigation, position, 0);
}
