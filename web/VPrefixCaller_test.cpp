#include "web/VPrefixCaller.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "web/VPageRegistries.h"
#include "web/VWebProcessor.h"

namespace {

class VFakePage : public VWebProcessor {};

TEST(VPrefixCallerTest, MatchesExactNamesAndPrefixesFollowedBySlash) {
  VFakePage logPage;
  VFakePage listPage;
  VPrefixCaller registry;
  registry.insertObject(&logPage, "Log", false);
  registry.insertObject(&listPage, "LogList", true);

  struct Case {
    const char* name;
    const VWebProcessor* expected;
  };
  const Case cases[] = {
      {"LogList", &listPage},  {"logList", &listPage},
      {"LOGLIST", &listPage},  {"Log/1998-01-01", &logPage},
      {"log/x/y", &logPage},   {"Log/", &logPage},
      {"Log", nullptr},        {"LogList/", nullptr},
      {"LogListing", nullptr}, {"Lo", nullptr},
      {"", nullptr},           {"Logs/1998-01-01", nullptr},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(registry.findObjectForString(c.name), c.expected) << "name: \"" << c.name << '"';
  }
}

TEST(VPrefixCallerTest, NewestMatchingEntryWins) {
  VFakePage older;
  VFakePage newer;
  VPrefixCaller registry;
  registry.insertObject(&older, "Router", true);
  registry.insertObject(&newer, "Router", true);
  EXPECT_EQ(registry.findObjectForString("router"), &newer);
  registry.removeObject(&newer);
  EXPECT_EQ(registry.findObjectForString("router"), &older);
  registry.removeObject(&older);
}

TEST(VPrefixCallerTest, RemovingAnObjectTakesOutEveryEntryOfIt) {
  VFakePage twice;
  VFakePage other;
  VPrefixCaller registry;
  registry.insertObject(&twice, "Log", false);
  registry.insertObject(&other, "IPAddresses", true);
  registry.insertObject(&twice, "LogList", true);
  EXPECT_EQ(registry.nCallers(), 3);

  registry.removeObject(&twice);
  EXPECT_EQ(registry.nCallers(), 1);
  EXPECT_EQ(registry.findObjectForString("LogList"), nullptr);
  EXPECT_EQ(registry.findObjectForString("Log/a"), nullptr);
  EXPECT_EQ(registry.findObjectForString("IPAddresses"), &other);
  registry.removeObject(&other);
  EXPECT_EQ(registry.nCallers(), 0);
}

TEST(VPrefixCallerTest, DestroyingARegistryWithEntriesIsReported) {
  VFakePage page;
  testing::internal::CaptureStderr();
  {
    VPrefixCaller registry;
    registry.insertObject(&page, "Forgotten", true);
  }
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Not all objectes are deregistered"),
            std::string::npos);

  testing::internal::CaptureStderr();
  {
    VPrefixCaller registry;
    registry.insertObject(&page, "Tidy", true);
    registry.removeObject(&page);
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(VPageRegistriesTest, PageRegistriesAreCreatedAndReleasedTogether) {
  CreatePageRegistries();
  EXPECT_NE(WebSettingsProcessors, nullptr);
  EXPECT_NE(WebMonitorProcessors, nullptr);
  EXPECT_NE(WebAccountsProcessors, nullptr);
  EXPECT_NE(WebMasterProcessors, nullptr);
  ReleasePageRegistries();
  EXPECT_EQ(WebSettingsProcessors, nullptr);
  EXPECT_EQ(WebMonitorProcessors, nullptr);
  EXPECT_EQ(WebAccountsProcessors, nullptr);
  EXPECT_EQ(WebMasterProcessors, nullptr);
}

}  // namespace
