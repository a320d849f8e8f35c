#include "queue/VTempFileGroupFlush.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/VTempBase.h"

namespace {

// A flush that can be held while callers join the next one; every flush after the first
// fails when the test asks for it.
struct HeldDisk {
  static inline std::mutex mutex;
  static inline std::condition_variable changed;
  static inline int calls = 0;
  static inline bool held = false;
  static inline bool failLaterFlushes = false;

  static int flush(int /*fd*/) {
    std::unique_lock<std::mutex> guard(mutex);
    const int call = ++calls;
    changed.notify_all();
    changed.wait(guard, [] { return !held; });
    if (call > 1 && failLaterFlushes) {
      errno = EIO;
      return -1;
    }
    return 0;
  }
  static void hold(bool failLater) {
    std::lock_guard<std::mutex> guard(mutex);
    calls = 0;
    held = true;
    failLaterFlushes = failLater;
  }
  static void waitUntilCalled() {
    std::unique_lock<std::mutex> guard(mutex);
    changed.wait(guard, [] { return calls > 0; });
  }
  static void release() {
    std::lock_guard<std::mutex> guard(mutex);
    held = false;
    changed.notify_all();
  }
};

// Waits (bounded) for `done`, yielding the processor meanwhile.
bool Eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::yield();
  }
  return true;
}

TEST(VTempFileGroupFlushTest, EveryCallerWhoJoinedAFlushGetsItsResult) {
  constexpr std::size_t kJoiners = 8;
  VTempBase base;
  struct Case {
    const char* name;
    bool fail;
  };
  const Case cases[] = {{"flush succeeds", false}, {"flush fails", true}};
  for (const Case& c : cases) {
    VTempFileGroupFlush group(base.file(""), "test flush", &HeldDisk::flush);
    HeldDisk::hold(c.fail);
    // A first flush is under way, so everybody arriving now must wait for the next one:
    // a flush that started before a caller's data was written covers nothing of it.
    VStatus first = VStatus::Error("not run");
    std::thread holder([&] { first = group.flush(); });
    HeldDisk::waitUntilCalled();
    std::vector<VStatus> results(kJoiners, VStatus::Error("not run"));
    std::vector<std::thread> joiners;
    for (std::size_t i = 0; i < kJoiners; ++i) {
      joiners.emplace_back([&, i] { results[i] = group.flush(); });
    }
    ASSERT_TRUE(Eventually([&] { return group.joinedCount() == kJoiners; })) << c.name;
    // With the first flush held, every writer joined one batch; it fails (or not) as one.
    HeldDisk::release();
    holder.join();
    for (std::thread& joiner : joiners) {
      joiner.join();
    }
    EXPECT_TRUE(first.ok()) << c.name;
    for (std::size_t i = 0; i < kJoiners; ++i) {
      EXPECT_EQ(results[i].ok(), !c.fail) << c.name << ", caller " << i;
      if (c.fail && !results[i].ok()) {
        EXPECT_NE(std::string(results[i].text()).find("test flush failed"), std::string::npos)
            << results[i].text();
      }
    }
    EXPECT_EQ(group.flushCount(), 2u) << c.name << ": one flush for all joiners";
    EXPECT_EQ(group.joinedCount(), 0u) << c.name;
  }
}

// Records which function flushed what.
struct CountingDisk {
  static inline std::vector<int> fileFlushes;
  static inline std::vector<bool> directories;  // whether each of fileFlushes was one
  static inline int directoryFlushes = 0;
  static int flushFile(int fd) {
    struct stat info {};
    fileFlushes.push_back(fd);
    directories.push_back(::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode));
    return 0;
  }
  static int flushDirectory(int /*fd*/) {
    ++directoryFlushes;
    return 0;
  }
};

TEST(VTempFileGroupFlushTest, ACallerAloneHasOnlyItsOwnFileFlushed) {
  VTempBase base;
  VTempFileGroupFlush group(base.file(""), "test flush", &CountingDisk::flushDirectory);
  CountingDisk::fileFlushes.clear();
  CountingDisk::directoryFlushes = 0;
  // Without a single-file function, or without the caller's file, the directory is flushed.
  EXPECT_TRUE(group.flush(7).ok());
  group.setSingleFileFunction(&CountingDisk::flushFile);
  EXPECT_TRUE(group.flush().ok());
  EXPECT_EQ(CountingDisk::directoryFlushes, 2);
  EXPECT_TRUE(CountingDisk::fileFlushes.empty());
  EXPECT_TRUE(group.flush(7).ok());
  EXPECT_EQ(CountingDisk::fileFlushes, std::vector<int>{7});
  // Alone with the directory as its concern: the directory's own descriptor is fsynced.
  EXPECT_TRUE(group.flush(VTempFileGroupFlush::kTheDirectory).ok());
  ASSERT_EQ(CountingDisk::fileFlushes.size(), 2u);
  EXPECT_TRUE(CountingDisk::directories.back());
  EXPECT_EQ(CountingDisk::directoryFlushes, 2);
  EXPECT_EQ(group.flushCount(), 4u);
}

TEST(VTempFileGroupFlushTest, AMissingDirectoryFailsTheFlush) {
  VTempBase base;
  VTempFileGroupFlush group(base.file("absent"), "directory sync", &::fsync);
  const VStatus status = group.flush();
  ASSERT_FALSE(status.ok());
  EXPECT_NE(std::string(status.text()).find("directory sync failed"), std::string::npos)
      << status.text();
}

}  // namespace
