// Queue file durability cost: how many messages per second can be composed, written and
// submitted (through the queue journal: appended, one shared fdatasync, renamed; or, with a
// journal of 0 MB, data written out and flushed, rename, name flushed), compared with the raw
// rate of create + write + fsync on the same disk. Single-threaded and with 8 writers, where
// the writers share the flushes. Prints figures; asserts nothing.
//
// usage: queue_bench [DIR] [MAX_COUNT] [MAX_SECONDS] [JOURNAL_MB]   (defaults ".", 2000, 5, 64)
// Works in a fresh folder inside DIR (which should be on the disk to measure, not tmpfs) and
// removes it afterwards. Every run is bounded by both the count and the time.

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/VSettings.h"
#include "queue/VTempFile.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Limits {
  long maxCount;
  double maxSeconds;
};

struct Result {
  long count = 0;
  double seconds = 0;
  double rate() const { return seconds > 0 ? static_cast<double>(count) / seconds : 0; }
};

// Runs `one(threadIndex, n)` on `threads` threads until the shared count or the time runs out.
template <typename Work>
Result RunBounded(int threads, const Limits& limits, Work one) {
  std::atomic<long> next{0};
  std::atomic<long> done{0};
  const Clock::time_point start = Clock::now();
  const Clock::time_point deadline = start + std::chrono::duration_cast<Clock::duration>(
                                                 std::chrono::duration<double>(limits.maxSeconds));
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      for (;;) {
        const long n = next.fetch_add(1);
        if (n >= limits.maxCount || Clock::now() >= deadline) {
          return;
        }
        if (one(t, n)) {
          done.fetch_add(1);
        }
      }
    });
  }
  for (std::thread& worker : workers) {
    worker.join();
  }
  Result result;
  result.count = done.load();
  result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return result;
}

// create, write, fsync, close: the least a durable new file costs.
Result RawFsync(const std::string& folder, std::size_t size, int threads, const Limits& limits) {
  const std::string data(size, 'r');
  Result result = RunBounded(threads, limits, [&](int, long n) {
    const std::string path = folder + "/raw" + std::to_string(n);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0660);
    if (fd < 0) {
      return false;
    }
    const bool ok = ::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size()) &&
                    ::fsync(fd) == 0;
    ::close(fd);
    return ok;
  });
  std::filesystem::remove_all(folder);
  std::filesystem::create_directory(folder);
  return result;
}

Result QueueSubmit(std::size_t size, int threads, const Limits& limits) {
  const std::string data(size, 'q');
  return RunBounded(threads, limits, [&](int, long) {
    std::unique_ptr<VTempFile> file = VTempFile::getFresh();
    if (file == nullptr) {
      return false;
    }
    file->writeBuffer(data.data(), data.size());
    return VTempFile::submit(std::move(file));
  });
}

}  // namespace

int main(int argc, char** argv) {
  const std::string dir = argc > 1 ? argv[1] : ".";
  Limits limits{argc > 2 ? std::atol(argv[2]) : 2000, argc > 3 ? std::atof(argv[3]) : 5.0};
  std::string pattern = dir + "/queue-bench-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string base = pattern;
  const std::string rawFolder = base + "/raw";
  std::filesystem::create_directory(rawFolder);
  VSettings settings;
  settings.addString(argc > 4 ? argv[4] : "64", keyQueueJournalSize);
  if (!VTempFile::setSettings(settings) ||
      !VTempFile::startCreating(base + "/Queue", base + "/BadFiles")) {
    std::fprintf(stderr, "cannot start the queue files in %s\n", base.c_str());
    std::filesystem::remove_all(base);
    return 1;
  }
  std::printf("queue_bench in %s, at most %ld messages or %.1f s per run, journal %s\n",
              base.c_str(), limits.maxCount, limits.maxSeconds,
              VTempFile::journal() != nullptr ? "on" : "off");
  std::printf("%-8s %-8s %12s %12s %8s %22s\n", "size", "writers", "raw/s", "queue/s", "ratio",
              "flushes/submits");
  for (std::size_t size : {std::size_t{4096}, std::size_t{100 * 1024}}) {
    for (int threads : {1, 8}) {
      const Result raw = RawFsync(rawFolder, size, threads, limits);
      const std::uint64_t flushesBefore = VTempFile::flushCount();
      const Result queued = QueueSubmit(size, threads, limits);
      const std::uint64_t flushes = VTempFile::flushCount() - flushesBefore;
      std::printf("%-8zu %-8d %12.0f %12.0f %8.2f %7llu/%-6ld\n", size, threads, raw.rate(),
                  queued.rate(), raw.rate() > 0 ? queued.rate() / raw.rate() : 0.0,
                  static_cast<unsigned long long>(flushes), queued.count);
    }
  }
  VTempFile::stopCreating();
  VTempFile::close();
  std::filesystem::remove_all(base);
  return 0;
}
