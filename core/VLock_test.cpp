/*
 * Runs VLock from several threads: readers inside together, a writer parked at condition 1 until
 * the last reader leaves, a waiting writer going before later readers, a released lock handed to
 * the queued thread, timed condition waits, pool growth and the console reports. Every wait is
 * bounded, either through Eventually or a future's wait_for, so a broken lock fails the test
 * instead of hanging it. Console output is checked by capturing stderr around the calls that write
 * it. The pool is process-wide, so the pool test works from changes in FreeLocks and BusyLocks,
 * not from absolute counts.
 */
#include "core/VLock.h"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Every wait in these tests is bounded so that a broken lock fails instead of hanging.
constexpr auto kPatience = std::chrono::seconds(20);

// Polls `done` until it holds or the patience runs out.
template <typename Predicate>
bool Eventually(Predicate done) {
  // The steady clock keeps a change of the wall clock from shortening or stretching the patience.
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    // Sleeping a millisecond per poll leaves the processor to the threads being waited for.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

int CountOf(const std::string& text, const std::string& part) {
  int count = 0;
  // The next search starts one character past the last match, so overlapping matches count too:
  // "aa" in "aaa" gives 2.
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

TEST(VLockTest, SharedHoldersAreInsideTogether) {
  VLock lock("test shared");
  lock.Slock();
  auto second = std::async(std::launch::async, [&lock] {
    lock.Slock();
    // Read while both readers are inside, so a result of 2 shows that the second reader did not
    // wait for the first to leave.
    const std::int32_t holders = lock.sharedHolders();
    lock.Sunlock();
    return holders;
  });
  ASSERT_EQ(second.wait_for(kPatience), std::future_status::ready)
      << "a second reader waited for the first";
  EXPECT_EQ(second.get(), 2);
  lock.Sunlock();
  EXPECT_EQ(lock.sharedHolders(), 0);
  EXPECT_EQ(lock.condition(), 0) << "the last reader without a waiting writer keeps condition 0";
}

TEST(VLockTest, WriterWaitsForReadersAndProceedsAfterTheLastLeaves) {
  VLock lock("test writer");
  lock.Slock();
  lock.Slock();
  std::atomic<bool> writerInside{false};
  std::thread writer([&] {
    lock.Xlock();
    writerInside = true;
    lock.Xunlock();
  });
  // Condition 1 means the writer is parked waiting for the readers.
  ASSERT_TRUE(Eventually([&] { return lock.condition() == 1; }));
  EXPECT_FALSE(writerInside.load());
  lock.Sunlock();
  // After the first Sunlock, sCounter_ is 1 and the condition stays 1, so the writer must still be
  // parked.
  EXPECT_FALSE(writerInside.load()) << "one reader is still inside";
  lock.Sunlock();
  // The second Sunlock brings the count to 0 and sets condition 2, which is what the parked
  // writer's wait accepts.
  ASSERT_TRUE(Eventually([&] { return writerInside.load(); }));
  writer.join();
  // Xunlock goes through unlockWithCondition(0), so the lock is open again for readers.
  EXPECT_EQ(lock.condition(), 0);
}

TEST(VLockTest, WaitingWriterGoesBeforeLaterReaders) {
  VLock lock("test preference");
  std::mutex orderMutex;
  std::vector<std::string> order;
  auto record = [&](std::string what) {
    std::lock_guard<std::mutex> guard(orderMutex);
    order.push_back(std::move(what));
  };

  lock.Slock();
  std::thread writer([&] {
    VExclusiveGuard exclusive(lock);
    record("writer");
  });
  // The late reader starts only once the writer is parked, so Slock's wait for condition 0 keeps
  // it out until Xunlock resets the condition.
  ASSERT_TRUE(Eventually([&] { return lock.condition() == 1; }));
  std::thread lateReader([&] {
    VSharedGuard shared(lock);
    record("reader");
  });
  lock.Sunlock();
  writer.join();
  lateReader.join();
  ASSERT_EQ(order.size(), 2u);
  EXPECT_EQ(order[0], "writer");
  EXPECT_EQ(order[1], "reader");
}

// Writers change two values together; readers must never see them differ, and no update may
// be lost.
TEST(VLockTest, ExclusiveHolderIsAloneUnderContention) {
  VLock lock("test contention");
  long first = 0;
  long second = 0;
  std::atomic<int> tornReads{0};
  constexpr int kWriters = 4;
  constexpr int kReaders = 4;
  constexpr int kRounds = 2000;
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        VExclusiveGuard exclusive(lock);
        ++first;
        // Yielding between the two increments widens the window in which a reader would see them
        // differ if exclusion failed.
        std::this_thread::yield();
        ++second;
      }
    });
  }
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        VSharedGuard shared(lock);
        if (first != second) {
          ++tornReads;
        }
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(tornReads.load(), 0);
  // A lost update would leave the total below writers times rounds.
  EXPECT_EQ(first, long{kWriters} * kRounds);
  EXPECT_EQ(second, first);
  EXPECT_EQ(lock.sharedHolders(), 0);
}

// The log's callers lock in a tight loop while its writer waits for condition 1: a released
// lock goes straight to the thread already waiting, so a fast re-locker cannot overtake it.
TEST(VLockTest, ReleasedLockGoesToTheWaitingThreadFirst) {
  VLock lock("test fairness");
  lock.lock();
  std::atomic<bool> writerInside{false};
  std::atomic<bool> writerMayLeave{false};
  std::thread writer([&] {
    lock.lockWhenCondition(1);
    writerInside = true;
    while (!writerMayLeave.load()) {
      std::this_thread::yield();
    }
    lock.unlockWithCondition(0);
  });
  // The main thread holds the lock, so the writer can only queue; unlockWithCondition(1) then
  // grants it through grantNext before mutex_ is released, leaving held_ true.
  ASSERT_TRUE(Eventually([&] { return lock.waitingThreads() == 1; }));
  lock.unlockWithCondition(1);
  // try_lock looks only at held_, never at the queue, so it succeeds only if the release left the
  // lock free.
  const bool overtaken = lock.try_lock();
  if (overtaken) {
    lock.unlockWithCondition(1);  // let the writer in after all, so the test ends
  }
  EXPECT_FALSE(overtaken) << "the lock was taken past the waiting thread";
  ASSERT_TRUE(Eventually([&] { return writerInside.load(); }));
  writerMayLeave = true;
  writer.join();
  EXPECT_EQ(lock.condition(), 0);
  EXPECT_EQ(lock.waitingThreads(), 0u);
}

TEST(VLockTest, PlainLockExcludesAndTryLockSaysSo) {
  VLock lock("test plain");
  {
    std::lock_guard<VLock> guard(lock);
    auto other = std::async(std::launch::async, [&lock] { return lock.try_lock(); });
    EXPECT_FALSE(other.get());
  }
  EXPECT_TRUE(lock.try_lock());
  lock.unlock();
}

TEST(VLockTest, ConditionHandOverBetweenThreads) {
  VLock lock("test condition");
  // The condition starts at 0, so this times out, and the timed overload takes its own waiter out
  // of the queue again.
  EXPECT_FALSE(lock.lockWhenCondition(1, std::chrono::milliseconds(1)))
      << "nobody has raised condition 1";
  std::thread producer([&] {
    lock.lock();
    lock.unlockWithCondition(1);
  });
  // Whether the producer releases before or after this thread queues, the lock is taken at
  // condition 1: by the direct path or by a grant.
  ASSERT_TRUE(
      lock.lockWhenCondition(1, std::chrono::duration_cast<std::chrono::milliseconds>(kPatience)));
  EXPECT_EQ(lock.condition(), 1);
  lock.unlockWithCondition(2);
  producer.join();
  EXPECT_EQ(lock.condition(), 2);
}

TEST(VLockTest, PoolGrowsByTenWhenNoFreeLockIsLeft) {
  std::vector<std::unique_ptr<VLock>> locks;
  // Locks of other tests may still be alive and capacity never shrinks, so the test fills exactly
  // the room that is left.
  const std::size_t free = VLock::FreeLocks();
  testing::internal::CaptureStderr();
  for (std::size_t i = 0; i < free; ++i) {
    locks.push_back(std::make_unique<VLock>("pool filler"));
  }
  const std::string whileFree = testing::internal::GetCapturedStderr();
  EXPECT_EQ(CountOf(whileFree, "no more free locks"), 0);
  EXPECT_EQ(VLock::FreeLocks(), 0u);

  testing::internal::CaptureStderr();
  locks.push_back(std::make_unique<VLock>("pool grower"));
  const std::string firstSet = testing::internal::GetCapturedStderr();
  EXPECT_EQ(CountOf(firstSet, "no more free locks. Creating a new set"), 1);
  // The grower raised the capacity by 10 and took one place of it, leaving 9.
  EXPECT_EQ(VLock::FreeLocks(), 9u);

  testing::internal::CaptureStderr();
  // Nine of these fill the new set; the tenth finds it full and grows it again, giving one
  // message.
  for (int i = 0; i < 10; ++i) {
    locks.push_back(std::make_unique<VLock>("pool grower"));
  }
  const std::string secondSet = testing::internal::GetCapturedStderr();
  EXPECT_EQ(CountOf(secondSet, "no more free locks"), 1) << "at the 11th lock of the new set";

  const std::size_t busy = VLock::BusyLocks();
  locks.clear();
  // Each of the free + 11 destroyed locks removes itself from the busy list.
  EXPECT_EQ(VLock::BusyLocks(), busy - free - 11);
}

TEST(VLockTest, ReleasingAHeldLockIsReported) {
  testing::internal::CaptureStderr();
  {
    auto lock = std::make_unique<VLock>("left locked");
    // Slock leaves one shared holder, which the destructor reports as released locked.
    lock->Slock();
    lock.reset();
  }
  const std::string released = testing::internal::GetCapturedStderr();
  EXPECT_NE(released.find("+++ 'left locked'"), std::string::npos) << released;
  EXPECT_NE(released.find("is released locked"), std::string::npos) << released;

  testing::internal::CaptureStderr();
  {
    VLock lock("properly released");
    lock.Xlock();
    lock.Xunlock();
    // report writes its line whether or not the lock is held; the exact match also needs tracing
    // to be off.
    lock.report();
  }
  const std::string reported = testing::internal::GetCapturedStderr();
  EXPECT_EQ(reported, "+++ VLock properly released has not been released\n");
}

}  // namespace
