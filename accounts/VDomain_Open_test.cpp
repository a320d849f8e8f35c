#include "accounts/VDomain.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "accounts/VAccount.h"
#include "accounts/VAccountsTestFixture.h"

namespace {

class VDomainOpenTest : public VAccountsTest {
 protected:
  std::int32_t openCount() const {
    std::int32_t open = 0, hits = 0;
    std::uint32_t last = 0;
    VDomain::MainDomain()->getNOpenAccounts(open, hits, last);
    return open;
  }
  std::int32_t hits() const {
    std::int32_t open = 0, total = 0;
    std::uint32_t last = 0;
    VDomain::MainDomain()->getNOpenAccounts(open, total, last);
    return total;
  }
};

TEST_F(VDomainOpenTest, OneObjectPerAccountUntilTheLastUseEnds) {
  ASSERT_TRUE(VDomain::MainDomain()->createAccount("sam", "macnt").ok());
  const std::int32_t hitsBefore = hits();
  VAccountHandle first = open("sam");
  VAccountHandle second = open("SAM");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first.get(), second.get());
  EXPECT_EQ(first->name(), "sam");  // as given by the first opener
  EXPECT_EQ(openCount(), 1);
  EXPECT_EQ(hits(), hitsBefore + 2);

  VAccountHandle third = second.duplicate();
  EXPECT_EQ(third.get(), first.get());
  VAccountHandle moved = std::move(first);
  EXPECT_FALSE(first);  // NOLINT: checking the moved-from state on purpose
  second.reset();
  third.reset();
  EXPECT_EQ(openCount(), 1);
  EXPECT_EQ(VDomain::MainDomain()->findOpenAccount("sam").get(), moved.get());
  moved.reset();
  EXPECT_EQ(openCount(), 0);
  EXPECT_FALSE(VDomain::MainDomain()->findOpenAccount("sam"));
}

TEST_F(VDomainOpenTest, SettingsChangedThroughOneUseAreSeenByTheOther) {
  ASSERT_TRUE(VDomain::MainDomain()->createAccount("liz", "mbox").ok());
  VAccountHandle one = open("liz");
  VAccountHandle two = open("liz");
  ASSERT_TRUE(one->modifyOptions([](VSettings& s) { s.addString("Liz L.", "RealName"); }));
  std::string realName;
  ASSERT_TRUE(two->options()->getString(realName, 100, "RealName"));
  EXPECT_EQ(realName, "Liz L.");
}

TEST_F(VDomainOpenTest, PendingInfoIsWrittenWhenTheLastUseEnds) {
  ASSERT_TRUE(VDomain::MainDomain()->createAccount("max", "macnt").ok());
  {
    VAccountHandle max = open("max");
    ASSERT_TRUE(max->updateIntInfo(1234, "#Marker", false));
    EXPECT_EQ(ReadSettingsFile(base_.file("Accounts/max.macnt/account.info"))->find("#Marker"),
              nullptr);
  }
  const std::optional<VSettings> info =
      ReadSettingsFile(base_.file("Accounts/max.macnt/account.info"));
  ASSERT_TRUE(info);
  ASSERT_NE(info->find("#Marker"), nullptr);
  EXPECT_EQ(*info->find("#Marker")->asString(), "1234");
}

// Threads open, duplicate and close the same accounts over and over, so that closes race with
// reopens: the object in use must never be destroyed (the sanitizer build checks the memory),
// every use must see one object per account, and at the end nothing stays open.
TEST_F(VDomainOpenTest, ConcurrentOpenAndCloseKeepTheCountsRight) {
  const std::shared_ptr<VDomain> main = VDomain::MainDomain();
  for (const char* name : {"u1", "u2"}) {
    ASSERT_TRUE(main->createAccount(name, "macnt").ok());
  }
  constexpr int kThreads = 6;
  constexpr int kRounds = 300;
  std::atomic<int> failures{0};
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        const char* name = ((t + round) % 2 == 0) ? "u1" : "U1";
        VResult<VAccountHandle> opened =
            VDomain::OpenAccount(round % 3 == 0 ? "u2" : name, nullptr);
        if (!opened.ok()) {
          ++failures;
          continue;
        }
        VAccountHandle account = std::move(opened.value());
        VAccountHandle again = account.duplicate();
        if (again.get() != account.get()) {
          ++mismatches;
        }
        account->sizeModified(0);  // touches the object's state under its own lock
        if (round % 5 == 0) {
          again.reset();
        }
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_EQ(openCount(), 0);
}

// A close that has dropped the count to 0 waits for the heavy lock; an open that comes in
// meanwhile must keep the object. The test holds the heavy lock itself.
TEST_F(VDomainOpenTest, ReopenWhileTheLastCloseWaitsKeepsTheAccount) {
  ASSERT_TRUE(VDomain::MainDomain()->createAccount("rex", "macnt").ok());
  VAccountHandle first = open("rex");
  ASSERT_TRUE(first);
  std::unique_lock<VLock> heavy = VDomain::HoldHeavyLock();
  std::thread closer([&first] { first.reset(); });
  // Once the closer waits for the heavy lock (its only waiter), it has dropped the count to 0.
  // On failure the test still goes on, so that both threads end.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (VDomain::HeavyLockWaiters() != 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(VDomain::HeavyLockWaiters(), 1u) << "the closer never reached the heavy lock";
  VAccountHandle second = VDomain::MainDomain()->findOpenAccount("rex");
  heavy.unlock();
  closer.join();
  ASSERT_TRUE(second);
  EXPECT_EQ(openCount(), 1);
  EXPECT_EQ(second->name(), "rex");
  EXPECT_TRUE(second->updateIntInfo(1, "#Touched", false));
  second.reset();
  EXPECT_EQ(openCount(), 0);
}

TEST_F(VDomainOpenTest, HandleKeepsItsDomainAliveAfterShutdown) {
  ASSERT_TRUE(VDomain::CreateDomain("late.org").ok());
  ASSERT_TRUE(VDomain::FindDomain("late.org")->createAccount("kim", "macnt").ok());
  VAccountHandle kim = open("kim@late.org");
  ASSERT_TRUE(kim);
  VAccount::Close();
  EXPECT_TRUE(VDomain::AllDomains().empty());
  EXPECT_EQ(kim->inDomain().name(), "late.org");  // still valid
  kim.reset();
  ASSERT_TRUE(VAccount::Init(base_.string(), "example.com").ok());
}

}  // namespace
