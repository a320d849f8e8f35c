/*
 * Tests VTempFileQueue with real files taken from VTempFile's pool. SetUp starts that pool in a
 * temporary base directory, and TearDown stops and closes it. The cases check first-in-first-out
 * order and count, and what happens to files that are left queued or refused after stopPut under
 * each deleteUnused setting. They also check that aborting wakes registered getters and that
 * waiting returns once all of them have finished.
 */
#include "queue/VTempFileQueue.h"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "queue/VTempFile.h"
#include "tests/support/VTempBase.h"

namespace {

class VTempFileQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without a running pool, fresh() would return nullptr and every test below would fail its
    // assertions.
    ASSERT_TRUE(VTempFile::startCreating(base_.file("Queue"), base_.file("BadFiles")));
  }
  void TearDown() override {
    VTempFile::stopCreating();
    VTempFile::close();
  }
  std::unique_ptr<VTempFile> fresh() { return VTempFile::getFresh(); }
  // A discarded file loses its Queue/<id>.tmp, so this tells discarding from releasing.
  bool tmpExists(std::uint32_t id) const {
    return base_.exists("Queue/" + std::to_string(id) + ".tmp");
  }

  VTempBase base_;
};

}  // namespace

TEST_F(VTempFileQueueTest, FilesComeOutInTheOrderTheyWentIn) {
  auto queue = VTempFileQueue::create("test queue", false);
  std::vector<std::uint32_t> ids;
  for (int i = 0; i < 3; ++i) {
    std::unique_ptr<VTempFile> file = fresh();
    ASSERT_NE(file, nullptr);
    ids.push_back(file->getFileID());
    queue->put(std::move(file));
  }
  EXPECT_EQ(queue->count(), 3u);
  for (std::uint32_t id : ids) {
    std::unique_ptr<VTempFile> file = queue->get();
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->getFileID(), id);
  }
  EXPECT_EQ(queue->count(), 0u);
}

TEST_F(VTempFileQueueTest, UnusedFilesAreDiscardedOrReleasedAsConfigured) {
  for (bool deleteUnused : {true, false}) {
    auto queue = VTempFileQueue::create("test queue", deleteUnused);
    std::unique_ptr<VTempFile> queued = fresh();
    std::unique_ptr<VTempFile> late = fresh();
    ASSERT_NE(queued, nullptr);
    ASSERT_NE(late, nullptr);
    const std::uint32_t queuedID = queued->getFileID();
    const std::uint32_t lateID = late->getFileID();
    queue->put(std::move(queued));
    queue->stopPut();
    // The refused file is dropped by the same rule as the queued one, so both tmp checks below
    // follow deleteUnused.
    queue->put(std::move(late));  // refused after stopPut
    EXPECT_EQ(queue->count(), 1u);
    // Required first: the condition reaches 2 only after taking has stopped, so
    // waitForGettersFinish would block otherwise.
    queue->abortGetters();
    queue->waitForGettersFinish();
    EXPECT_EQ(queue->count(), 0u);
    EXPECT_EQ(tmpExists(queuedID), !deleteUnused) << deleteUnused;
    EXPECT_EQ(tmpExists(lateID), !deleteUnused) << deleteUnused;
  }
}

TEST_F(VTempFileQueueTest, AbortWakesRegisteredGettersAndWaitsForThem) {
  auto queue = VTempFileQueue::create("test queue", true);
  std::vector<std::thread> getters;
  std::atomic<int> gotNothing{0};
  for (int i = 0; i < 3; ++i) {
    // Registering here makes waitForGettersFinish wait for this getter's getterFinished, even if
    // the thread only reaches get after the abort.
    queue->getterStarted();  // registered before the thread runs, so the abort must wake it
    getters.emplace_back([&] {
      if (queue->get() == nullptr) {
        ++gotNothing;
      }
      queue->getterFinished();
    });
  }
  queue->abortGetters();
  queue->waitForGettersFinish();  // returns only once every getter has left
  EXPECT_EQ(gotNothing.load(), 3);
  for (std::thread& getter : getters) {
    getter.join();
  }
  // After the abort, get returns nullptr at once without taking the lock.
  EXPECT_EQ(queue->get(), nullptr);
}
