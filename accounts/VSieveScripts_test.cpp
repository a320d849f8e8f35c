/*
 * Exercises VSieveScripts against a temporary account folder. It checks a table of accepted and
 * refused names, and a full store/list/activate/rename/delete cycle. It also checks that traversal
 * names are refused and never leave the folder, that the per-script, byte and count limits hold,
 * and that an account without a folder refuses everything. Each fixture test starts with a fresh
 * folder and no "sieve" subfolder.
 */
#include "accounts/VSieveScripts.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/VFiles.h"
#include "core/VServer.h"
#include "tests/support/VTempBase.h"

namespace {

class VSieveScriptsTest : public ::testing::Test {
 protected:
  // Renders the list as names with "*" on the active one. `value()` throws if list returns
  // nullopt, which fails the test.
  std::vector<std::string> listed() {
    std::vector<std::string> names;
    const auto entries = scripts_.list();
    for (const VSieveScripts::Entry& entry : entries.value()) {
      names.push_back(entry.name + (entry.active ? "*" : ""));
    }
    return names;
  }

  VTempBase base_;
  // The temporary base folder plays the account folder, so scripts land in base_/sieve.
  VSieveScripts scripts_{base_.string()};
};

TEST(VSieveScriptsNames, RFC5804NamesThatAreSafeAsFileNames) {
  struct Case {
    std::string name;
    bool valid;
  };
  // Each case is checked independently; the streamed name identifies a failing row.
  const std::vector<Case> cases = {
      {"vacation", true},
      {"my script 2", true},
      {"caf\xC3\xA9", true},          // UTF-8
      {std::string(128, 'a'), true},  // the length servers must take
      {std::string(129, 'a'), false},
      {"", false},
      {"..", false},
      {".hidden", false},
      {"a/b", false},
      {"../../etc/passwd", false},
      {"a\\b", false},
      {std::string("a\0b", 3), false},
      {"tab\there", false},
      {"del\x7F", false},
      {"c1\xC2\x85", false},       // U+0085
      {"ls\xE2\x80\xA8", false},   // U+2028
      {"bad\xC3", false},          // cut sequence
      {"over\xC0\xAF", false},     // overlong "/"
      {"sur\xED\xA0\x80", false},  // a surrogate
  };
  for (const Case& c : cases) {
    EXPECT_EQ(VSieveScripts::IsValidName(c.name), c.valid) << c.name;
  }
}

TEST_F(VSieveScriptsTest, StoreListActivateRenameDelete) {
  EXPECT_TRUE(listed().empty());  // no folder yet
  EXPECT_EQ(scripts_.put("b", "keep;\r\n"), VSieveRefusal::kNone);
  EXPECT_EQ(scripts_.put("a", "discard;\r\n"), VSieveRefusal::kNone);
  // Byte order puts "a" first although "b" was stored first.
  EXPECT_EQ(listed(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(scripts_.setActive("c"), VSieveRefusal::kNonExistent);
  EXPECT_EQ(scripts_.setActive("a"), VSieveRefusal::kNone);
  EXPECT_EQ(listed(), (std::vector<std::string>{"a*", "b"}));
  EXPECT_EQ(scripts_.remove("a"), VSieveRefusal::kActive);
  // "a" is active here, and the refusal leaves both it and "b" untouched.
  EXPECT_EQ(scripts_.rename("a", "b"), VSieveRefusal::kAlreadyExists);
  EXPECT_EQ(scripts_.rename("x", "y"), VSieveRefusal::kNonExistent);
  // The active mark follows a rename.
  EXPECT_EQ(scripts_.rename("a", "c"), VSieveRefusal::kNone);
  EXPECT_EQ(listed(), (std::vector<std::string>{"b", "c*"}));
  std::string text;
  EXPECT_EQ(scripts_.get("c", text), VSieveRefusal::kNone);
  EXPECT_EQ(text, "discard;\r\n");
  // The old name is gone after a rename.
  EXPECT_EQ(scripts_.get("a", text), VSieveRefusal::kNonExistent);
  EXPECT_EQ(scripts_.setActive(""), VSieveRefusal::kNone);
  // After the empty marker is written, activeName reports no active script.
  EXPECT_FALSE(scripts_.activeName());
  // Deletion succeeds now that "c" is no longer active.
  EXPECT_EQ(scripts_.remove("c"), VSieveRefusal::kNone);
  EXPECT_EQ(listed(), (std::vector<std::string>{"b"}));
  // Replacing keeps one file.
  EXPECT_EQ(scripts_.put("b", "stop;\r\n"), VSieveRefusal::kNone);
  EXPECT_EQ(scripts_.get("b", text), VSieveRefusal::kNone);
  EXPECT_EQ(text, "stop;\r\n");
  EXPECT_EQ(listed(), (std::vector<std::string>{"b"}));
}

TEST_F(VSieveScriptsTest, PathTricksNeverLeaveTheFolder) {
  EXPECT_EQ(scripts_.put("../evil", "keep;"), VSieveRefusal::kBadName);
  EXPECT_EQ(scripts_.put("..", "keep;"), VSieveRefusal::kBadName);
  EXPECT_EQ(scripts_.rename("x", "../y"), VSieveRefusal::kBadName);
  std::string text;
  EXPECT_EQ(scripts_.get("../../settings", text), VSieveRefusal::kBadName);
  // "../evil" would resolve to base_/evil.sieve, so its absence shows that nothing was written
  // above the sieve folder.
  EXPECT_FALSE(FileExists(JoinPath(base_.string(), "evil.sieve")));
  // A marker pointing outside (written by hand) is no active script.
  ASSERT_EQ(scripts_.put("a", "keep;"), VSieveRefusal::kNone);
  // Writes the marker directly, bypassing setActive and its name check.
  ASSERT_TRUE(WriteFileAtomically(JoinPath(base_.string(), "sieve/active"), "../a").ok());
  EXPECT_FALSE(scripts_.activeName());
}

TEST_F(VSieveScriptsTest, QuotaCountsSizeScriptsAndBytes) {
  // `big` is exactly kScriptMax, the largest script allowed. One byte more is kTooLarge both from
  // haveSpace and from put.
  const std::string big(VSieveScripts::kScriptMax, '#');
  EXPECT_EQ(scripts_.haveSpace("x", VSieveScripts::kScriptMax + 1), VSieveRefusal::kTooLarge);
  EXPECT_EQ(scripts_.put("x", big + "#"), VSieveRefusal::kTooLarge);
  // Four full scripts fill the bytes; the fifth does not fit, but replacing one does.
  for (const char* name : {"1", "2", "3", "4"}) {
    ASSERT_EQ(scripts_.put(name, big), VSieveRefusal::kNone) << name;
  }
  // 4 × 65536 = 262144 is exactly kQuotaBytes, so even 1 more byte exceeds it.
  EXPECT_EQ(scripts_.haveSpace("5", 1), VSieveRefusal::kQuota);
  EXPECT_EQ(scripts_.put("5", "keep;"), VSieveRefusal::kQuota);
  EXPECT_EQ(scripts_.haveSpace("4", VSieveScripts::kScriptMax), VSieveRefusal::kNone);
  for (const char* name : {"1", "2", "3", "4"}) {
    ASSERT_EQ(scripts_.remove(name), VSieveRefusal::kNone);
  }
  // Fills the count with 20 small scripts, s0 to s19, far below the byte quota.
  for (std::size_t i = 0; i < VSieveScripts::kMaxScripts; ++i) {
    ASSERT_EQ(scripts_.put("s" + std::to_string(i), "keep;"), VSieveRefusal::kNone);
  }
  EXPECT_EQ(scripts_.put("one more", "keep;"), VSieveRefusal::kTooManyScripts);
  // Replacing an existing name does not add to the count.
  EXPECT_EQ(scripts_.put("s0", "stop;"), VSieveRefusal::kNone);
}

TEST(VSieveScriptsNoFolder, ATextMailboxAccountKeepsNoScripts) {
  // The empty folder string models a text-mailbox account.
  VSieveScripts scripts{std::string()};
  EXPECT_EQ(scripts.put("a", "keep;"), VSieveRefusal::kNoFolder);
  EXPECT_EQ(scripts.haveSpace("a", 1), VSieveRefusal::kNoFolder);
  EXPECT_FALSE(scripts.list());
}

}  // namespace
