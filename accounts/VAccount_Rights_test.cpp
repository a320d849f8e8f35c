/*
 * Tests the access rights of accounts against the rights file itself. Each test writes the file as
 * text, opens or creates accounts of the main domain, then checks hasAccess, accessCodes and
 * rightsHolders, and the file that grants, renames and removals leave behind. Checks read the file
 * again at every call, so a test can rewrite it between calls without reopening any account. The
 * fixture VAccountsTest supplies base_, open and log_.
 */
#include "accounts/VAccount.h"

#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "accounts/VAccountsTestFixture.h"
#include "accounts/VDomain.h"
#include "core/VPropertyList.h"

namespace {

// The tests write and read the rights file at this path under base_, and writeRights and
// rightsOnDisk both use it.
constexpr const char* kRightsFile = "Settings/Access.settings";

class VAccountRightsTest : public VAccountsTest {
 protected:
  // The rights file as a dictionary; empty when it cannot be parsed.
  VSettings rightsOnDisk() const {
    // Uses the same property list parser as the rights code, so a test sees the dictionary a check
    // would see.
    VResult<VSettingsValue> parsed = ParsePropertyList(base_.read(kRightsFile));
    if (!parsed.ok() || !parsed.value().isDictionary()) {
      return {};
    }
    return *parsed.value().asDictionary();
  }
  void writeRights(std::string_view text) { base_.write(kRightsFile, text); }
  // A failed creation is reported with its name, but the test goes on and the handle still comes
  // from open.
  VAccountHandle create(std::string_view name) {
    EXPECT_TRUE(VDomain::MainDomain()->createAccount(name, "macnt").ok()) << name;
    return open(name);
  }
};

TEST_F(VAccountRightsTest, FreshInstallationHasOnlyPostmasterAsMaster) {
  const VSettings rights = rightsOnDisk();
  // With no rights file, initRights writes the initial dictionary, which holds the single entry
  // postmaster = (Master).
  ASSERT_EQ(rights.size(), 1u);
  VAccountHandle postmaster = open("postmaster");
  EXPECT_EQ(postmaster->accessCodes(), std::vector<std::string>{"Master"});
  // Only Master is stored, yet every code passes, because CodesGrant grants any code to codes that
  // hold the master code.
  for (const char* code : {"Master", "ServerSettings", "Monitor", "UserAccounts"}) {
    EXPECT_TRUE(postmaster->hasAccess(code)) << code;
  }
}

TEST_F(VAccountRightsTest, AccessFollowsCodesAndIgnoresLetterCase) {
  // "odd" holds a string rather than an array, so CodesOf finds no codes for it. "Boss" holds
  // master in lower case, which still matches the master code without letter case.
  writeRights("{ PAM = (Monitor); Boss = (master); odd = Monitor; }");
  create("pam");
  create("boss");
  create("odd");
  struct Case {
    const char* login;
    const char* code;
    bool granted;
  } const cases[] = {
      {"pam", "Monitor", true},         {"pam", "monitor", true},
      {"Pam", "Monitor", true},         {"pam", "UserAccounts", false},
      {"pam", "ServerSettings", false}, {"boss", "UserAccounts", true},
      {"boss", "AnythingElse", true},   {"odd", "Monitor", false},  // not an array
      {"postmaster", "Monitor", false},                             // the file no longer names it
  };
  // Every case opens its login again, and every check reads the file again.
  for (const Case& c : cases) {
    VAccountHandle account = open(c.login);
    ASSERT_TRUE(account) << c.login;
    EXPECT_EQ(account->hasAccess(c.code), c.granted) << c.login << " " << c.code;
  }
}

// The list behind the rights overview: every holder once, as the file spells it, with the
// codes a check would find (a name written twice in two letter cases brings both entries).
TEST_F(VAccountRightsTest, HoldersAreListedOnceInTheFilesOrder) {
  // PAM and pam name one account. The first spelling is listed, and the codes of both entries are
  // merged in file order with the repeated Monitor dropped: Monitor from PAM, then UserAccounts
  // from pam.
  writeRights(
      "{ PAM = (Monitor); Boss = (master); pam = (UserAccounts, Monitor); odd = Monitor; }");
  using Holders = std::vector<std::pair<std::string, std::vector<std::string>>>;
  EXPECT_EQ(VAccount::rightsHolders(),
            (Holders{{"PAM", {"Monitor", "UserAccounts"}}, {"Boss", {"master"}}, {"odd", {}}}));
  // Unparseable text makes ReadRights return nothing, so rightsHolders returns an empty list.
  writeRights("{ not a dictionary");
  EXPECT_TRUE(VAccount::rightsHolders().empty());
}

TEST_F(VAccountRightsTest, GrantAndRevokeRewriteOneEntryAndRemoveItWhenEmpty) {
  writeRights("{ postmaster = (Master); PAM = (Monitor); }");
  VAccountHandle pam = create("pam");
  // Traced: the codes start as [Monitor] from PAM. The grant list is walked back to front: monitor
  // is already held, then ServerSettings and UserAccounts are appended.
  ASSERT_TRUE(pam->grantAccess({"UserAccounts", "ServerSettings", "monitor"}, {}));
  EXPECT_EQ(pam->accessCodes(),
            (std::vector<std::string>{"Monitor", "ServerSettings", "UserAccounts"}));
  VSettings rights = rightsOnDisk();
  // StoreCodes removes every spelling of the name and stores the codes under the account's own
  // name.
  EXPECT_FALSE(rights.contains("PAM"));
  EXPECT_TRUE(rights.contains("pam"));

  // Revoking compares without letter case. Emptying the codes removes the entry, and other entries
  // stay.
  ASSERT_TRUE(pam->grantAccess({}, {"monitor", "ServerSettings", "UserAccounts"}));
  rights = rightsOnDisk();
  EXPECT_FALSE(rights.contains("pam"));
  EXPECT_TRUE(rights.contains("postmaster"));
  EXPECT_TRUE(pam->accessCodes().empty());
}

// Each grant reads, changes and writes the whole file under the rights lock. That is 18 writes
// from six threads, and every account must end with all three of its codes.
TEST_F(VAccountRightsTest, ConcurrentGrantsAreAllKept) {
  std::vector<std::string> names;
  for (int i = 0; i < 6; ++i) {
    names.push_back("user" + std::to_string(i));
    create(names.back());
  }
  std::vector<std::thread> threads;
  for (const std::string& name : names) {
    threads.emplace_back([this, name] {
      VAccountHandle account = open(name);
      for (const char* code : {"Monitor", "UserAccounts", "ServerSettings"}) {
        EXPECT_TRUE(account->grantAccess({code}, {}));
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  for (const std::string& name : names) {
    EXPECT_EQ(open(name)->accessCodes().size(), 3u) << name;
  }
}

TEST_F(VAccountRightsTest, RenameMovesAndRemoveDropsTheEntry) {
  create("pam").reset();
  ASSERT_TRUE(open("pam")->grantAccess({"Monitor"}, {}));
  ASSERT_TRUE(VDomain::MainDomain()->renameAccount("pam", "kim").ok());
  EXPECT_FALSE(rightsOnDisk().contains("pam"));
  EXPECT_TRUE(open("kim")->hasAccess("Monitor"));

  // A new account of the old name starts without rights.
  EXPECT_FALSE(create("pam")->hasAccess("Monitor"));

  // Removing kim drops its entry, so a later account of that name does not inherit Monitor.
  ASSERT_TRUE(VDomain::MainDomain()->removeAccount("kim").ok());
  EXPECT_FALSE(rightsOnDisk().contains("kim"));
  EXPECT_FALSE(create("kim")->hasAccess("Monitor"));
}

TEST_F(VAccountRightsTest, RenameFailsWithoutTouchingAFileThatCannotBeParsed) {
  create("pam").reset();
  ASSERT_TRUE(open("pam")->grantAccess({"Monitor"}, {}));
  // ReadRights cannot parse this text, so ChangeRights returns false and writes nothing, and the
  // file stays byte for byte.
  writeRights("{ pam = (Monitor");
  const VStatus renamed = VDomain::MainDomain()->renameAccount("pam", "kim");
  ASSERT_FALSE(renamed.ok());
  EXPECT_EQ(renamed.text(), "failed to rename access rights");
  EXPECT_EQ(base_.read(kRightsFile), "{ pam = (Monitor");
  // A grant reads the same damaged file and fails in the same way.
  EXPECT_FALSE(open("kim")->grantAccess({"Master"}, {}));
  EXPECT_EQ(base_.read(kRightsFile), "{ pam = (Monitor");
}

TEST_F(VAccountRightsTest, DamagedFileIsMovedAsideAtStartAndRecreated) {
  // Init runs initRights on the damaged text: the file is renamed with ".bad" added and a fresh
  // initial dictionary is written.
  VAccount::Close();
  writeRights("not a (dictionary");
  ASSERT_TRUE(VAccount::Init(base_.string(), "example.com").ok());
  EXPECT_EQ(base_.read(std::string(kRightsFile) + ".bad"), "not a (dictionary");
  EXPECT_TRUE(open("postmaster")->hasAccess("Master"));
  EXPECT_TRUE(log_.mentions("moved aside"));

  // A good file is kept as it is at the next start.
  writeRights("{ postmaster = (Monitor); }");
  VAccount::Close();
  ASSERT_TRUE(VAccount::Init(base_.string(), "example.com").ok());
  // A file that parses is kept, and postmaster now holds only Monitor.
  EXPECT_FALSE(open("postmaster")->hasAccess("Master"));
}

// Rights belong only to accounts of the main domain. accessCodes and grantAccess refuse others,
// even when the file names an account of the same name.
TEST_F(VAccountRightsTest, SecondaryDomainAccountsHoldNoRights) {
  ASSERT_TRUE(VDomain::CreateDomain("second.org").ok());
  std::shared_ptr<VDomain> second = VDomain::FindDomain("second.org");
  ASSERT_TRUE(second->createAccount("pam", "macnt").ok());
  writeRights("{ pam = (Master); }");
  VAccountHandle pam = open("pam@second.org");
  ASSERT_TRUE(pam);
  EXPECT_FALSE(pam->hasAccess("Monitor"));
  EXPECT_FALSE(pam->grantAccess({"Monitor"}, {}));
  pam.reset();
  // Renaming it leaves the main domain's entry of that name alone.
  ASSERT_TRUE(second->renameAccount("pam", "kim").ok());
  // renameAccountRights returns true at once for a domain that is not the main one.
  EXPECT_TRUE(rightsOnDisk().contains("pam"));
}

}  // namespace
