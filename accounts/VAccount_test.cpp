/*
 * Tests of VAccount on the VAccountsTest fixture. Each test creates accounts of the main domain
 * and opens them again to check four things: where service files go, the initial info of a new
 * account, the defaults for entries whose service files are missing or damaged, and the owner-only
 * settings file. Further tests cover the size limit rule and how the storage figure is
 * recalculated and kept current. The last two show that reservations and info updates from many
 * threads are each taken as one step.
 */
#include "accounts/VAccount.h"

#include <sys/stat.h>

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "accounts/VAccountsTestFixture.h"
#include "accounts/VDomain.h"

namespace {

class VAccountTest : public VAccountsTest {
 protected:
  // A failed creation is reported but does not end the test. open then returns an empty handle,
  // which the callers catch with ASSERT_TRUE.
  VAccountHandle create(const char* name, const char* type) {
    const VStatus created = VDomain::MainDomain()->createAccount(name, type);
    EXPECT_TRUE(created.ok()) << name;
    return open(name);
  }
  static std::int64_t storageUsed(VAccount& account) {
    // Starts at -1, a figure no test here expects, so a read that leaves it unset cannot match an
    // expected count.
    std::int64_t used = -1;
    EXPECT_TRUE(account.getIntInfo(used, VAccount::keyStorageUsed));
    return used;
  }
};

TEST_F(VAccountTest, ServiceFilesLiveByTheAccountType) {
  // A folder account ("macnt") keeps its service files inside the entry as account.<extension>. A
  // mailbox-file account ("mbox") gets a sibling file with its extension replaced, so bob.mbox's
  // settings are /d/bob.settings.
  EXPECT_EQ(VAccount::ServiceFileName("/d/ann.macnt", "macnt", "info"),
            "/d/ann.macnt/account.info");
  EXPECT_EQ(VAccount::ServiceFileName("/d/bob.mbox", "mbox", "settings"), "/d/bob.settings");
  EXPECT_EQ(VAccount::AccountTypeOfPath("/d/bob.mbox"), "mbox");
  EXPECT_EQ(VAccount::AccountTypeOfPath("/d/ann.macnt"), "macnt");
  // ".settings" is an extension but not an account type, and a path with no extension has none to
  // take, so both give the empty string.
  EXPECT_EQ(VAccount::AccountTypeOfPath("/d/DOMAIN.settings"), "");
  EXPECT_EQ(VAccount::AccountTypeOfPath("/d/noextension"), "");
}

TEST_F(VAccountTest, NewAccountHasAnInboxAndInitialInfo) {
  // Both account types go through the same checks. The type is part of the name so the two
  // accounts do not share an entry.
  for (const char* type : {"macnt", "mbox"}) {
    const std::string name = std::string("new") + type;
    // The new INBOX's UIDNext starts at 1, and its UIDValidity is present, whatever its value.
    VAccountHandle account = create(name.c_str(), type);
    ASSERT_TRUE(account) << type;
    EXPECT_EQ(storageUsed(*account), 0) << type;
    const std::optional<VSettings> inbox = account->getInfoForMailbox("INBOX");
    ASSERT_TRUE(inbox) << type;
    std::int32_t next = 0;
    EXPECT_TRUE(inbox->getInt(next, 0, 1000, VAccount::keyUIDNext));
    EXPECT_EQ(next, 1) << type;
    EXPECT_TRUE(inbox->contains(VAccount::keyUIDValidity)) << type;
  }
}

TEST_F(VAccountTest, EntryWithoutServiceFilesOpensWithDefaults) {
  // Only the bare directory is made, with no account.settings or account.info. Reading either file
  // finds it missing and yields an empty dictionary.
  std::filesystem::create_directory(mainEntry("hand"));
  VAccountHandle hand = open("hand");
  ASSERT_TRUE(hand);
  EXPECT_TRUE(hand->options()->empty());
  EXPECT_TRUE(hand->canAddMessage(1 << 30).ok());  // no limit
  EXPECT_FALSE(hand->checkPassword("", VIPAddress::FromIPv4(0x7f000001), std::nullopt));
}

// A new account gets a size limit in its settings; an account whose settings lack the key,
// as every account made before has, keeps "no limit".
TEST_F(VAccountTest, NewAccountsGetASizeLimitOlderOnesKeepNone) {
  VAccountHandle fresh = create("fresh", "macnt");
  ASSERT_TRUE(fresh);
  std::int32_t limit = 0;
  // A fresh account's limit is exactly kNewAccountMaxSize. With 0 used, a store of that size
  // reaches the limit and is refused, while half of it passes.
  EXPECT_TRUE(fresh->options()->getInt(limit, VAccount::ruleMaxAccountSize));
  EXPECT_EQ(limit, VAccount::kNewAccountMaxSize);
  EXPECT_FALSE(fresh->canAddMessage(VAccount::kNewAccountMaxSize).ok());
  EXPECT_TRUE(fresh->canAddMessage(VAccount::kNewAccountMaxSize / 2).ok());

  VAccountHandle older = create("older", "macnt");
  // Removing the key makes this account look like one made before the limit existed. Closing and
  // reopening checks that the missing key survives the round trip through the settings file.
  ASSERT_TRUE(older->modifyOptions([](VSettings& settings) {
    settings.remove(VAccount::keyMaxAccountSize);
    settings.addString("Older Account", VAccount::keyRealName);
  }));
  older.reset();
  older = open("older");  // read back from its file
  ASSERT_TRUE(older);
  EXPECT_FALSE(older->options()->contains(VAccount::keyMaxAccountSize));
  // 3 GiB would pass no limit check, so this shows that no limit applies.
  EXPECT_TRUE(older->canAddMessage(std::int64_t{3} << 30).ok());
}

TEST_F(VAccountTest, SettingsFileIsOwnerOnly) {
  VAccountHandle account = create("pat", "macnt");
  // The secret is written through modifyOptions, which writes the settings file.
  ASSERT_TRUE(account->modifyOptions([](VSettings& s) { s.addString("pw1234", "Password"); }));
  struct stat info {};
  ASSERT_EQ(::stat(base_.file("Accounts/pat.macnt/account.settings").c_str(), &info), 0);
  // The permission bits are exactly 0600, with no group or other access. The file's contents read
  // back equal to the options held in memory, so the write was not lost.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(ReadSettingsFile(base_.file("Accounts/pat.macnt/account.settings")),
            *account->options());
}

TEST_F(VAccountTest, DamagedServiceFilesAreMovedAsideAndDefaultsApply) {
  VAccountHandle account = create("dan", "macnt");
  // The handle is dropped before the files are overwritten, so the next open reads them from disk.
  account.reset();
  // The settings text is cut off, and the info holds an array rather than a dictionary. Both fail
  // to parse as a dictionary, so each is renamed with ".bad" and the account opens on empty
  // defaults.
  base_.write("Accounts/dan.macnt/account.settings", "{ Password = ");
  base_.write("Accounts/dan.macnt/account.info", "( not a dictionary )");
  account = open("dan");
  ASSERT_TRUE(account);
  EXPECT_TRUE(account->options()->empty());
  EXPECT_FALSE(account->getInfoForKey(VAccount::keyStorageUsed));
  EXPECT_EQ(base_.read("Accounts/dan.macnt/account.settings.bad"), "{ Password = ");
  EXPECT_EQ(base_.read("Accounts/dan.macnt/account.info.bad"), "( not a dictionary )");
  EXPECT_TRUE(log_.hasFormat("failed to read an account service file; moved aside as %s"));
}

// One row of the size check: the limit text stored under keyMaxAccountSize, the storage figure
// already used, the size to add, and whether it is allowed.
struct QuotaCase {
  const char* maxAccountSize;  // nullptr: no key
  std::int64_t used;
  std::int64_t size;
  bool allowed;
};

TEST_F(VAccountTest, SizeLimitRefusesAStoreThatReachesIt) {
  VAccountHandle account = create("quinn", "macnt");
  // A store is allowed only while used + size stays below the limit: 400+599=999 passes and
  // 400+600=1000 is refused. A limit of 0 refuses even a zero-size store. -1, -2 and 2147483648
  // all mean no limit. In the overflow row, 9223372036854775000+1000 is larger than the int64
  // maximum of 9223372036854775807, so the sum cannot be taken directly.
  const QuotaCase cases[] = {
      {nullptr, 5000000000, 1000, true},
      {"-1", 10, 1000, true},
      {"0", 0, 0, false},
      {"0", 0, 1, false},
      {"1000", 400, 599, true},
      {"1000", 400, 600, false},  // exactly the limit
      {"1000", 400, 601, false},
      {"1000", 1000, 0, false},
      {"2147483647", 2147483000, 646, true},
      {"2147483647", 2147483000, 647, false},
      {"2147483647", 9223372036854775000, 1000, false},  // no overflow into a pass
      {"2147483648", 5000000000, 1, true},               // out of range: no limit
      {"-2", 5000000000, 1, true},
  };
  for (const QuotaCase& c : cases) {
    // Each row sets or removes the limit and then writes its own used figure, so no row depends on
    // the one before it.
    ASSERT_TRUE(account->modifyOptions([&c](VSettings& s) {
      if (c.maxAccountSize == nullptr) {
        s.remove(VAccount::keyMaxAccountSize);
      } else {
        s.addString(c.maxAccountSize, VAccount::keyMaxAccountSize);
      }
    }));
    ASSERT_TRUE(account->updateIntInfo(c.used, VAccount::keyStorageUsed, false));
    const VStatus status = account->canAddMessage(c.size);
    const std::string where = std::string(c.maxAccountSize ? c.maxAccountSize : "none") + " " +
                              std::to_string(c.used) + "+" + std::to_string(c.size);
    EXPECT_EQ(status.ok(), c.allowed) << where;
    if (!status.ok()) {
      EXPECT_EQ(status.text(), "account is full (quota exceeded)") << where;
    }
    EXPECT_EQ(storageUsed(*account), c.used) << where;  // a check books nothing
  }
}

TEST_F(VAccountTest, DamagedStorageFigureIsRecalculatedFromTheMailboxFiles) {
  VAccountHandle account = create("ray", "macnt");
  // Only mailbox files count. INBOX.mbox has 100 bytes and Work.folder/Old.mbox has 20, so the
  // total is 120. notes.txt is not a mailbox file, and "Other" lacks ".folder", so their 999 bytes
  // each are left out.
  base_.write("Accounts/ray.macnt/INBOX.mbox", std::string(100, 'm'));
  base_.write("Accounts/ray.macnt/Work.folder/Old.mbox", std::string(20, 'm'));
  base_.write("Accounts/ray.macnt/Work.folder/notes.txt", std::string(999, 'n'));
  base_.write("Accounts/ray.macnt/Other/Big.mbox", std::string(999, 'n'));  // not a folder
  // Three kinds of damage: a negative figure, text that is not a number, and an array. Each one is
  // replaced by the recalculated 120.
  const VSettingsValue damaged[] = {VSettingsValue("-5"), VSettingsValue("12abc"),
                                    VSettingsValue(VSettingsArray{})};
  for (const VSettingsValue& value : damaged) {
    ASSERT_TRUE(account->updateInfo(value, VAccount::keyStorageUsed, false));
    EXPECT_TRUE(account->canAddMessage(1).ok());
    EXPECT_EQ(storageUsed(*account), 120);
  }
  // With the key removed, reserveStorage first recalculates 120 and then books 5, giving 125.
  ASSERT_TRUE(account->updateInfo(std::nullopt, VAccount::keyStorageUsed, false));
  EXPECT_TRUE(account->reserveStorage(5).ok());
  EXPECT_EQ(storageUsed(*account), 125);
  EXPECT_TRUE(log_.hasFormat("Account size data damaged, recalculating"));
  // The repaired figure was written at once.
  const std::optional<VSettings> info =
      ReadSettingsFile(base_.file("Accounts/ray.macnt/account.info"));
  ASSERT_TRUE(info && info->find(VAccount::keyStorageUsed));
}

TEST_F(VAccountTest, SizeModifiedKeepsARunningFigure) {
  VAccountHandle account = create("sue", "mbox");
  // The running figure is 0 + 300 - 100 = 200.
  account->sizeModified(300);
  account->sizeModified(-100);
  EXPECT_EQ(storageUsed(*account), 200);
  ASSERT_TRUE(account->updateInfo(std::nullopt, VAccount::keyStorageUsed, false));
  account->sizeModified(50);  // nothing to add to: left for the next check to recalculate
  EXPECT_FALSE(account->getInfoForKey(VAccount::keyStorageUsed));
}

// Many threads reserve at once against one limit: exactly as many pass as fit.
TEST_F(VAccountTest, ConcurrentReservationsNeverPassTheLimitTogether) {
  VAccountHandle account = create("vic", "macnt");
  ASSERT_TRUE(account->modifyOptions(
      [](VSettings& s) { s.addString("1001", VAccount::keyMaxAccountSize); }));
  // The 8 threads make 50 tries each, 400 reservations of 10. The limit has room for only 100 of
  // them, so 300 must be refused. The count comes out right only if each reservation checks and
  // books in one step.
  constexpr int kThreads = 8;
  constexpr int kTries = 50;
  std::atomic<int> passed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kTries; ++i) {
        if (account->reserveStorage(10).ok()) {
          ++passed;
        }
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(passed.load(), 100);  // 100 x 10 = 1000 < 1001; the 101st would reach 1010
  EXPECT_EQ(storageUsed(*account), 1000);
}

TEST_F(VAccountTest, ModifyInfoIsOneStepForConcurrentCounters) {
  VAccountHandle account = create("uma", "macnt");
  constexpr int kThreads = 4;
  constexpr int kRounds = 100;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        (void)account->modifyInfo(
            [](VSettings& info) {
              // The first call finds no "Counter", leaves next at 0 and writes 1. The count
              // reaches 4 x 100 = 400 only if no read-and-add is lost between threads.
              std::int32_t next = 0;
              (void)info.getInt(next, 0, 1 << 30, "Counter");
              info.addInt(next + 1, "Counter");
            },
            false);
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  std::int64_t counter = 0;
  ASSERT_TRUE(account->getIntInfo(counter, "Counter"));
  EXPECT_EQ(counter, kThreads * kRounds);
}

}  // namespace
