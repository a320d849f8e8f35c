#pragma once
// VAdminNavigation: the one list of the administrator port's pages, grouped by the access
// right that opens them, and the navigation made from it. The session puts the navigation
// under the header of every HTML page it answers with 200 (the start page, every realm page,
// the traffic overview), so a page added later carries it without doing anything; only a
// page that should be reached from everywhere needs its line in the list. The refusals
// (401, 403, 404) stay as their files are, with their way back to the start page.
//
// The navigation is honest about rights: for a login that lacks a group's right, the group's
// pages are named but not linked, so nobody is sent to a page that would answer "Denied".
// Where nobody logged in (the start page asks for no password) every page is linked and each
// group names the right it asks for. Pure code.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

class VTemplate;

class VAdminNavigation {
 public:
  struct Link {
    const char* title;
    const char* address;  // from the root of the port
  };
  struct Group {
    const char* title;
    const char* accessRight;  // the realm's right (VAccount::t...Access)
    std::vector<Link> links;
  };
  // Whether the login holds an access right (the Master right counts for every one).
  using RightCheck = std::function<bool(std::string_view accessRight)>;

  // The groups in the order they are shown.
  static const std::vector<Group>& Groups();
  // The navigation. `holds` is null where nobody logged in; the link to `current` (the
  // request's document, letter case ignored) is marked as the page shown.
  static std::string HTML(const RightCheck* holds, std::string_view current);
  // Puts `navigation` right after the first "</header>" of `page`; false, changing nothing,
  // when the page has no header.
  static bool InsertAfterHeader(VTemplate& page, std::string_view navigation);
};
