/*
 * Table-driven checks of CheckMailboxName and IsInboxName: folder names, empty and dot components,
 * a leading "~", "/" or "#", and control bytes including an embedded NUL.
 */
#include "mailbox/VMailboxNames.h"

#include <string>

#include <gtest/gtest.h>

namespace {

struct NameCase {
  std::string name;
  bool valid;
};

TEST(VMailboxNamesTest, CheckMailboxNameTable) {
  const NameCase cases[] = {
      {"Sent", true},
      {"Archive/2024", true},
      {"Archive/", true},  // a folder
      {"a b/c.d", true},
      {"Notes~", true},
      {"", false},
      {"/Sent", false},
      {"#news", false},
      {"a//b", false},
      {"a/./b", false},
      {"a/../b", false},
      {"..", false},
      {".", false},
      {"a/..", false},
      {"~user", false},
      {"a/~b", false},
      {"a\\b", false},
      {std::string("a\nb"), false},
      {std::string("a\0b", 3), false},
      {"a\x7f", false},
      {"a//", false},
      {"/", false},
  };
  // The name is streamed with each failure so that the failing case shows.
  for (const NameCase& c : cases) {
    EXPECT_EQ(CheckMailboxName(c.name), c.valid) << "name: \"" << c.name << "\"";
  }
}

// A trailing "/" or an extra or missing letter keeps a name from being the inbox, even though it
// starts like one.
TEST(VMailboxNamesTest, InboxInAnyCaseAndTheEmptyName) {
  EXPECT_TRUE(IsInboxName(""));
  EXPECT_TRUE(IsInboxName("INBOX"));
  EXPECT_TRUE(IsInboxName("inbox"));
  EXPECT_TRUE(IsInboxName("InBoX"));
  EXPECT_FALSE(IsInboxName("INBOX/"));
  EXPECT_FALSE(IsInboxName("INBOX2"));
  EXPECT_FALSE(IsInboxName("INBO"));
}

}  // namespace
