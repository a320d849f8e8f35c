// Log throughput: several threads write lines as fast as they can; prints lines per second
// (until the writer has drained everything to the file) and lines lost to ring overflow.
// A measurement tool, not a test.

#include <stdlib.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/VConcreteLog.h"

namespace {

constexpr int kLinesTotal = 400000;

struct Result {
  double linesPerSecond;
  std::uint64_t lost;
};

Result Run(const std::string& directory, int threads) {
  VLogSetup setup;
  setup.directory = directory;
  setup.registerPages = false;
  std::unique_ptr<VConcreteLog> log = VConcreteLog::Create(std::move(setup));
  if (!log) {
    std::fprintf(stderr, "cannot create the log in %s\n", directory.c_str());
    std::exit(1);
  }
  const int perThread = kLinesTotal / threads;
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> writers;
  for (int t = 0; t < threads; ++t) {
    writers.emplace_back([&log, perThread, t] {
      for (int i = 0; i < perThread; ++i) {
        const std::array<VLogArg, 3> args{VLogArg(t), VLogArg(i), VLogArg(0x7F000001u)};
        log->log("SMTP-00001", "[127.0.0.1]", 4, "bench thread %d line %d from %i", args);
      }
    });
  }
  for (std::thread& writer : writers) {
    writer.join();
  }
  log->close();
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  return Result{static_cast<double>(perThread) * threads / elapsed.count(), log->linesLost()};
}

}  // namespace

int main() {
  std::string pattern = (std::filesystem::temp_directory_path() / "zelmora-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  std::printf("%8s %14s %12s %10s\n", "threads", "lines/second", "lines lost", "lost %");
  for (int threads : {1, 2, 8}) {
    const std::string directory = pattern + "/run-" + std::to_string(threads);
    const Result result = Run(directory, threads);
    const int total = kLinesTotal / threads * threads;
    std::printf("%8d %14.0f %12llu %9.2f%%\n", threads, result.linesPerSecond,
                static_cast<unsigned long long>(result.lost),
                100.0 * static_cast<double>(result.lost) / total);
  }
  std::error_code ignored;
  std::filesystem::remove_all(pattern, ignored);
  return 0;
}
