/*
 * Tests the backlog with real queue files written under a temporary base. They cover the arrival
 * order of previous, open and by-ID files, and the count of files taken but not yet handed over.
 * They also cover a take that blocks until room is freed, and a stop that wakes take and leaves
 * later files on disk.
 */
#include "queue/VEnqueueBacklog.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "queue/VTempFile.h"
#include "tests/support/VTempBase.h"

namespace {

class VEnqueueBacklogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // VTempFile must have its queue and bad-files folders before init can open a file; TearDown
    // undoes both.
    ASSERT_TRUE(VTempFile::startCreating(base_.file("Queue"), base_.file("BadFiles")));
  }
  void TearDown() override {
    VTempFile::stopCreating();
    VTempFile::close();
  }
  // A queued message file, open as the enqueuer gets it from a writer.
  std::unique_ptr<VTempFile> queuedFile(std::uint32_t id) {
    // Written before init so the file exists on disk under its ID when it is opened.
    base_.write(path(id), "R W 0000000000 FTTF <x>\r\n\r\nSubject: " + std::to_string(id) +
                              "\r\n\r\nbody\r\n");
    return VTempFile::init(id);
  }
  static std::string path(std::uint32_t id) { return "Queue/" + std::to_string(id) + ".msg"; }
  static bool Always() { return true; }

  VTempBase base_;
};

TEST_F(VEnqueueBacklogTest, ArrivalOrderIsKeptWhetherAFileWaitsOpenOrByID) {
  // At most two files are kept open: 21 and 22 wait open, 23 and 24 by ID, so the count is 2
  // previous plus 4 submitted.
  VEnqueueBacklog backlog(2);
  backlog.putPrevious({11, 12});
  for (std::uint32_t id : {21u, 22u, 23u, 24u}) {
    backlog.put(queuedFile(id));
  }
  EXPECT_EQ(backlog.count(), 6u);
  EXPECT_EQ(backlog.previousCount(), 2u);

  struct Expected {
    std::uint32_t id;
    bool open;
  };
  // Files of the previous run always come first and by ID; 21 is then the oldest open file.
  std::vector<Expected> expected = {{11, false}, {12, false}, {21, true}};
  for (const Expected& e : expected) {
    std::optional<VEnqueueBacklog::Entry> entry = backlog.take(Always);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->fileID, e.id);
    EXPECT_EQ(entry->file != nullptr, e.open) << e.id;
    // Until the enqueuer has made it a message, a taken file still counts as queued, or a
    // full queue would look one short while the enqueuer works.
    const std::size_t before = backlog.count();
    backlog.handedOver();
    EXPECT_EQ(backlog.count(), before - 1) << e.id;
  }
  // Room among the open files again, but older files wait by ID: the new one queues behind.
  backlog.put(queuedFile(25));
  // 22 has been open since it was put; 23, 24 and 25 come by ID only.
  expected = {{22, true}, {23, false}, {24, false}, {25, false}};
  for (const Expected& e : expected) {
    std::optional<VEnqueueBacklog::Entry> entry = backlog.take(Always);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->fileID, e.id);
    EXPECT_EQ(entry->file != nullptr, e.open) << e.id;
    EXPECT_TRUE(base_.exists(path(e.id))) << "a file waiting by ID stays queued on disk";
    backlog.handedOver();
  }
  EXPECT_EQ(backlog.count(), 0u);
}

TEST_F(VEnqueueBacklogTest, TakeWaitsForRoomInMemoryAndWakesWhenRoomIsFreed) {
  VEnqueueBacklog backlog;
  backlog.put(queuedFile(31));
  std::atomic<bool> room{false};
  std::atomic<int> checks{0};
  std::optional<VEnqueueBacklog::Entry> taken;
  std::thread enqueuer([&] {
    taken = backlog.take([&] {
      ++checks;
      return room.load();
    });
  });
  // Spins until the room check has run once, so take is known to be waiting before room is
  // granted.
  while (checks.load() == 0) {
    std::this_thread::yield();
  }
  EXPECT_EQ(backlog.count(), 1u) << "nothing is taken while memory is full";
  // Room is set before roomFreed so the woken check sees it; without the wake-up, take would still
  // recheck after its timed wait.
  room = true;
  backlog.roomFreed();
  enqueuer.join();
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->fileID, 31u);
}

TEST_F(VEnqueueBacklogTest, StopWakesTheEnqueuerAndLeavesLaterFilesOnDisk) {
  VEnqueueBacklog backlog;
  // Starts engaged so EXPECT_FALSE proves take wrote nullopt; if stop runs before take starts,
  // take still sees stopped_ first.
  std::optional<VEnqueueBacklog::Entry> taken{VEnqueueBacklog::Entry{}};
  std::thread enqueuer([&] { taken = backlog.take(Always); });
  backlog.stop();
  enqueuer.join();
  EXPECT_FALSE(taken);
  // A put after stop returns false and releases the file, so nothing is counted.
  backlog.put(queuedFile(41));
  EXPECT_EQ(backlog.count(), 0u);
  EXPECT_TRUE(base_.exists(path(41))) << "released for the next start, not deleted";
  EXPECT_FALSE(backlog.take(Always));
}

}  // namespace
