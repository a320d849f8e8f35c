#include "web/VAdminNavigation.h"

#include <map>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "accounts/VAccount.h"
#include "web/VTemplate.h"

namespace {

std::size_t Count(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

std::size_t LinkCount() {
  std::size_t links = 0;
  for (const VAdminNavigation::Group& group : VAdminNavigation::Groups()) {
    links += group.links.size();
  }
  return links;
}

// Each group's pages lie in the realm its right opens: a page listed under the wrong right
// would be linked for a login that is then refused.
TEST(VAdminNavigationTest, EveryPageSitsInTheRealmOfItsGroupsRightOnce) {
  const std::map<std::string, std::string> realmOfRight = {
      {VAccount::tServerSettingsAccess, "/Settings/"},
      {VAccount::tUserAccountsAccess, "/Accounts/"},
      {VAccount::tMonitorAccess, "/Monitor/"},
      {VAccount::tMasterAccess, "/Master/"}};
  std::set<std::string> addresses;
  for (const VAdminNavigation::Group& group : VAdminNavigation::Groups()) {
    ASSERT_EQ(realmOfRight.count(group.accessRight), 1U) << group.title;
    EXPECT_FALSE(group.links.empty()) << group.title;
    for (const VAdminNavigation::Link& link : group.links) {
      EXPECT_EQ(std::string(link.address).rfind(realmOfRight.at(group.accessRight), 0), 0U)
          << link.address;
      EXPECT_TRUE(addresses.insert(link.address).second) << "listed twice: " << link.address;
    }
  }
  EXPECT_EQ(addresses.size(), LinkCount());
}

TEST(VAdminNavigationTest, WithoutALoginEveryPageIsLinkedAndEveryRightNamed) {
  const std::string html = VAdminNavigation::HTML(nullptr, "/");
  EXPECT_EQ(Count(html, "<a href=\""), LinkCount());
  EXPECT_EQ(Count(html, "class=\"locked\""), 0U);
  EXPECT_EQ(Count(html, "aria-current"), 0U);
  for (const VAdminNavigation::Group& group : VAdminNavigation::Groups()) {
    EXPECT_NE(html.find(std::string(group.accessRight) + " right"), std::string::npos);
  }
  EXPECT_EQ(html.find('^'), std::string::npos);  // nothing a later substitution could take
}

TEST(VAdminNavigationTest, ALoginIsLinkedOnlyToTheGroupsItsRightsOpen) {
  const VAdminNavigation::RightCheck monitorOnly = [](std::string_view right) {
    return right == VAccount::tMonitorAccess;
  };
  const std::string html = VAdminNavigation::HTML(&monitorOnly, "/monitor/queue.html");
  std::size_t monitorLinks = 0;
  for (const VAdminNavigation::Group& group : VAdminNavigation::Groups()) {
    const bool open = group.accessRight == std::string_view(VAccount::tMonitorAccess);
    for (const VAdminNavigation::Link& link : group.links) {
      const bool linked =
          html.find("href=\"" + std::string(link.address) + "\"") != std::string::npos;
      EXPECT_EQ(linked, open) << link.address;
      EXPECT_EQ(html.find("<span class=\"locked\">" + std::string(link.title) + "</span>") !=
                    std::string::npos,
                !open)
          << link.address;
      monitorLinks += open ? 1 : 0;
    }
    EXPECT_EQ(html.find("needs " + std::string(group.accessRight) + "<") == std::string::npos, open)
        << group.title;
  }
  EXPECT_EQ(Count(html, "<a href=\""), monitorLinks);
  // The page shown, whatever the letter case of its request.
  EXPECT_EQ(Count(html, "aria-current=\"page\""), 1U);
  EXPECT_NE(html.find("<a href=\"/Monitor/Queue.html\" aria-current=\"page\">"), std::string::npos);
}

TEST(VAdminNavigationTest, GoesRightAfterTheFirstHeaderOnly) {
  struct Case {
    const char* page;
    bool inserted;
    const char* expected;
  };
  const Case cases[] = {
      {"<body>\n<header>h</header>\n<p>x</p>", true, "<body>\n<header>h</header>\nNAV<p>x</p>"},
      {"<header>h</header><header>i</header>", true, "<header>h</header>NAV<header>i</header>"},
      {"<header>h</header>", true, "<header>h</header>NAV"},
      {"<p>no header</p>", false, "<p>no header</p>"},
      {"", false, ""},
  };
  for (const Case& c : cases) {
    VTemplate page{std::string(c.page)};
    EXPECT_EQ(VAdminNavigation::InsertAfterHeader(page, "NAV"), c.inserted) << c.page;
    EXPECT_EQ(page.bytes(), c.expected);
  }
}

}  // namespace
