#include "health/VDoctorBlocklists.h"

#include <gtest/gtest.h>

namespace {

TEST(VDoctorBlocklistsTest, ReadsEntriesAndWritesThemBack) {
  struct Case {
    const char* text;
    const char* written;  // nullptr: refused
  };
  const Case cases[] = {
      {"zen.spamhaus.org 127.0.0.2-127.0.0.11", "zen.spamhaus.org 127.0.0.2-127.0.0.11"},
      {"  bl.spamcop.net.  ", "bl.spamcop.net 127.0.0.2"},
      {"list.test 127.0.0.2, 127.0.0.4-127.0.0.7", "list.test 127.0.0.2,127.0.0.4-127.0.0.7"},
      {"list.test 127.0.0.9-127.0.0.2", nullptr},
      {"list.test 127.0.0.x", nullptr},
      {"list.test ::1", nullptr},
      {"not a zone!", nullptr},
      {"list.test..", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    const VResult<VDoctorBlocklist> list = ParseDoctorBlocklist(c.text);
    if (c.written == nullptr) {
      EXPECT_FALSE(list.ok()) << c.text;
      continue;
    }
    ASSERT_TRUE(list.ok()) << c.text << ": " << list.status().text();
    EXPECT_EQ(list.value().text(), c.written) << c.text;
  }
}

TEST(VDoctorBlocklistsTest, OnlyDocumentedAnswersAreListings) {
  const VDoctorBlocklist zen =
      ParseDoctorBlocklist("zen.spamhaus.org 127.0.0.2-127.0.0.11").value();
  EXPECT_TRUE(zen.isListedAnswer(0x7F000002));
  EXPECT_TRUE(zen.isListedAnswer(0x7F00000B));
  EXPECT_FALSE(zen.isListedAnswer(0x7F00000C));
  EXPECT_FALSE(zen.isListedAnswer(0x7FFFFFFE));
  EXPECT_TRUE(IsBlocklistRefusal(0x7FFFFFFE));
  EXPECT_TRUE(IsBlocklistRefusal(0x7FFFFFFC));
  EXPECT_FALSE(IsBlocklistRefusal(0x7F000002));
  for (const std::string& text : DefaultDoctorBlocklistTexts()) {
    EXPECT_TRUE(ParseDoctorBlocklist(text).ok()) << text;
  }
  EXPECT_EQ(BlocklistQueryName("5.113.0.203", zen), "5.113.0.203.zen.spamhaus.org");
}

}  // namespace
