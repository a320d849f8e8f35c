// The account's registry of open mailboxes, and the account as its mailboxes see it.

#include "accounts/VAccount.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "accounts/VAccountsTestFixture.h"
#include "mailbox/VClosedMailboxCache.h"
#include "mailbox/VMailboxTestSupport.h"

namespace {

// Fixture: a folder account "user" holding INBOX, "Lists" and its inferior "Lists/Daily", so each
// test has a mailbox that is both selectable and a folder above another.
class VAccountMailboxesTest : public VAccountsTest {
 protected:
  void SetUp() override {
    VAccountsTest::SetUp();
    ASSERT_TRUE(VDomain::MainDomain()->createAccount("user", "macnt").ok());
    account_ = open("user");
    ASSERT_TRUE(account_->createMailbox("Lists").ok());
    ASSERT_TRUE(account_->createMailbox("Lists/Daily").ok());
  }
  // The handle goes before the base teardown, so no account stays referenced while the fixture
  // removes its files.
  void TearDown() override {
    account_.reset();
    VAccountsTest::TearDown();
  }
  // A failed open records a test failure but returns an empty handle instead of aborting, so
  // callers follow it with ASSERT_TRUE on the handle.
  VMailboxHandle openBox(std::string_view name) {
    VResult<VMailboxHandle> opened = account_->openMailbox(name);
    EXPECT_TRUE(opened.ok()) << name << ": " << (opened.ok() ? "" : opened.status().text());
    return opened.ok() ? std::move(opened.value()) : VMailboxHandle();
  }

  VAccountHandle account_;
};

// openMailbox maps every INBOX spelling to the one name before its lookup, so all three handles
// share one registry entry, and openMailboxCount counts objects rather than handles.
TEST_F(VAccountMailboxesTest, EverySpellingOfInboxOpensTheSameObject) {
  VMailboxHandle first = openBox("");
  VMailboxHandle second = openBox("inbox");
  VMailboxHandle third = openBox("INBOX");
  ASSERT_TRUE(first && second && third);
  EXPECT_EQ(first.get(), second.get());
  EXPECT_EQ(first.get(), third.get());
  EXPECT_EQ(first->fileName(), base_.file("Accounts/user.macnt/INBOX.mbox"));
  EXPECT_EQ(account_->openMailboxCount(), 1);
  // The duplicate adds a reference to the same entry, so the object survives the three resets and
  // only the last reset removes it from the registry.
  VMailboxHandle copy = first.duplicate();
  first.reset();
  second.reset();
  third.reset();
  EXPECT_EQ(account_->openMailboxCount(), 1);  // the copy still holds it
  copy.reset();
  EXPECT_EQ(account_->openMailboxCount(), 0);
}

TEST_F(VAccountMailboxesTest, OpeningErrorsNameWhatIsThere) {
  struct Case {
    std::string name;
    std::string error;
  };
  // A folder account reports a missing file as "does not exist"; "Lists/" names the folder alone,
  // which is found but not selectable.
  const std::vector<Case> cases = {
      {"Nothing", "mailbox does not exist"},
      {"Lists/", "mailbox is not selectable"},
      {"../user", "mailbox does not exist"},
  };
  for (const Case& c : cases) {
    VResult<VMailboxHandle> opened = account_->openMailbox(c.name);
    ASSERT_FALSE(opened.ok()) << c.name;
    EXPECT_EQ(opened.status().text(), c.error) << c.name;
  }
  // "Folder/" makes only the folder, so "Folder" resolves to it and is refused; a failed open
  // leaves nothing in the registry, hence the count of zero.
  ASSERT_TRUE(account_->createMailbox("Folder/").ok());
  VResult<VMailboxHandle> folder = account_->openMailbox("Folder");
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.status().text(), "mailbox is not selectable");
  EXPECT_EQ(account_->openMailboxCount(), 0);
}

TEST_F(VAccountMailboxesTest, OpenMailboxesCannotBeRemovedOrRenamed) {
  VMailboxHandle daily = openBox("Lists/Daily");
  ASSERT_TRUE(daily);
  EXPECT_EQ(account_->removeMailbox("Lists/Daily", false).text(),
            "cannot remove: the mailbox is in use");
  EXPECT_EQ(account_->renameMailbox("Lists/Daily", "Weekly", false).text(),
            "cannot rename: the mailbox is in use");
  EXPECT_EQ(account_->removeMailbox("Lists", true).text(),
            "cannot remove: an inferior mailbox is in use");
  EXPECT_EQ(account_->renameMailbox("Lists", "Groups", true).text(),
            "cannot rename: an inferior mailbox is in use");
  // The prefix is a plain one: "List" covers "Lists/Daily" as well.
  EXPECT_EQ(account_->removeMailbox("List", true).text(),
            "cannot remove: an inferior mailbox is in use");
  // Without the inferiors the outer mailbox file alone may go.
  EXPECT_TRUE(account_->removeMailbox("Lists", false).ok());
  // Releasing the last handle removes the entry, so the open-mailbox check no longer blocks the
  // removal.
  daily.reset();
  EXPECT_TRUE(account_->removeMailbox("Lists/Daily", false).ok());
}

// Each mailbox handle holds its own account handle, so releasing the fixture's handle still leaves
// the account in use until the inbox handle goes.
TEST_F(VAccountMailboxesTest, AnOpenMailboxKeepsItsAccountOpen) {
  VMailboxHandle inbox = openBox("INBOX");
  account_.reset();
  EXPECT_EQ(VDomain::MainDomain()->removeAccount("user").text(), "account is in use");
  inbox.reset();
  EXPECT_TRUE(VDomain::MainDomain()->removeAccount("user").ok());
}

// Each store books its size under the account's quota figure; a store is refused once the used
// figure is at least the limit minus its size, so the loop ends with the total still below 1000.
TEST_F(VAccountMailboxesTest, StoresBookTheirSizeAndStopAtTheQuota) {
  VTextMessage message("Subject: x\r\n\r\n" + std::string(200, 'b') + "\r\n");
  ASSERT_TRUE(account_->modifyOptions([](VSettings& s) { s.addInt(1000, "MaxAccountSize"); }));
  VMailboxHandle inbox = openBox("INBOX");
  VMailboxHandle daily = openBox("Lists/Daily");
  ASSERT_TRUE(inbox->storeMessage(message, "X-A: 1\r\n").ok());
  ASSERT_TRUE(daily->storeMessage(message, "X-A: 1\r\n").ok());
  std::int64_t used = 0;
  ASSERT_TRUE(account_->getIntInfo(used, VAccount::keyStorageUsed));
  EXPECT_EQ(used, account_->calculateAccountSize());  // booked exactly what was written
  // A third store would pass the limit, in whichever mailbox.
  VStatus full = VStatus::OK();
  for (int i = 0; i < 5 && full.ok(); ++i) {
    full = (i % 2 == 0 ? inbox : daily)->storeMessage(message, "X-A: 1\r\n");
  }
  EXPECT_EQ(full.ok() ? "" : full.text(), "account is full (quota exceeded)");
  ASSERT_TRUE(account_->getIntInfo(used, VAccount::keyStorageUsed));
  // The figure still matches the files on disk after the refusal, so a refused store booked
  // nothing.
  EXPECT_EQ(used, account_->calculateAccountSize());
  EXPECT_LT(used, 1000);
}

TEST_F(VAccountMailboxesTest, DisabledAccountsTakeNoMail) {
  // accountEnabled treats a missing key as enabled, so the option has to be set to false
  // explicitly.
  ASSERT_TRUE(account_->modifyOptions([](VSettings& s) { s.addBoolean(false, "AccountEnabled"); }));
  VTextMessage message("Subject: x\r\n\r\nbody\r\n");
  VMailboxHandle inbox = openBox("INBOX");
  const VStatus stored = inbox->storeMessage(message, "");
  EXPECT_EQ(stored.ok() ? "" : stored.text(), "account disabled");
}

// Twenty issues within the same second must still increase, because each one reads the last stored
// value and passes it to NextUIDValidity together with the time.
TEST_F(VAccountMailboxesTest, UIDValiditiesNeverRepeat) {
  std::vector<std::uint32_t> issued;
  for (int i = 0; i < 20; ++i) {
    issued.push_back(account_->issueUIDValidity());
  }
  for (std::size_t i = 1; i < issued.size(); ++i) {
    EXPECT_GT(issued[i], issued[i - 1]);
  }
}

}  // namespace

namespace {

// What closed mailboxes keep goes with a removed or renamed mailbox folder or account: a new
// file under an old name is never taken for the old one.
TEST_F(VAccountMailboxesTest, ClosedMailboxStatesGoWithTheirFolderOrAccount) {
  // The cache is shared across the process, so it is emptied first for the entry counts to start
  // at zero.
  VClosedMailboxCache& cache = VClosedMailboxCache::Shared();
  cache.clear();
  // Opens, reads and closes each mailbox once its file is old enough to be kept.
  auto keepStates = [&](const std::vector<std::string>& names) {
    for (const std::string& name : names) {
      VMailboxHandle box = openBox(name);
      ASSERT_TRUE(box);
      struct timespec old[2] = {{1000000000, 5}, {1000000000, 5}};
      ASSERT_EQ(::utimensat(AT_FDCWD, box->fileName().c_str(), old, 0), 0);
      // A view is created and released to read the mailbox; the handle goes out of scope at the
      // end of the iteration, and closing the mailbox leaves its state in the cache.
      mailboxView* view = box->createView(true);
      ASSERT_NE(view, nullptr);
      box->releaseView(view);
    }
  };
  struct Case {
    const char* name;
    std::function<VStatus()> change;
    std::size_t left;
  };
  // Folder changes drop only the entry for Lists/Daily and leave INBOX; account changes drop both
  // entries.
  const std::vector<Case> cases = {
      {"folder renamed", [&] { return account_->renameMailbox("Lists", "Letters", true); }, 1},
      {"folder removed", [&] { return account_->removeMailbox("Lists", true); }, 1},
      {"account renamed",
       [&] {
         // The fixture's handle is released first, as before removeAccount in the test above.
         account_.reset();
         return VDomain::MainDomain()->renameAccount("user", "other");
       },
       0},
      {"account removed",
       [&] {
         account_.reset();
         return VDomain::MainDomain()->removeAccount("user");
       },
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The account cases leave account_ empty, so "user" is made again; "other" is left over from
    // the rename case, and the result of its removal is ignored because the account may not exist.
    if (!account_) {
      (void)VDomain::MainDomain()->removeAccount("other");
      ASSERT_TRUE(VDomain::MainDomain()->createAccount("user", "macnt").ok());
      account_ = open("user");
    }
    // Renaming or removing the folder takes Lists/Daily with it; createMailbox makes the "Lists"
    // folder again as needed.
    if (!account_->mailboxExists("Lists/Daily", nullptr)) {
      ASSERT_TRUE(account_->createMailbox("Lists/Daily").ok());
    }
    keepStates({"INBOX", "Lists/Daily"});
    ASSERT_EQ(cache.entryCount(), 2U);
    ASSERT_TRUE(c.change().ok());
    EXPECT_EQ(cache.entryCount(), c.left);
    cache.clear();
  }
}

}  // namespace
