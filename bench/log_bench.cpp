// Log throughput: several threads write lines as fast as they can. Prints the callers' rate
// (lines handed over per second, until the last caller returns), the rate of lines that reached
// the file (until the writer has drained everything), and lines lost to ring overflow. A flood
// without pause outruns any writer sooner or later; the burst rows show what a server's burst
// of a few thousand lines costs. A measurement tool, not a test.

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
constexpr int kBurstLines = 5000;

struct Result {
  double calledPerSecond;
  double writtenPerSecond;
  std::uint64_t lost;
};

Result Run(const std::string& directory, int threads, int linesTotal) {
  VLogSetup setup;
  setup.directory = directory;
  std::unique_ptr<VConcreteLog> log = VConcreteLog::Create(std::move(setup));
  if (!log) {
    std::fprintf(stderr, "cannot create the log in %s\n", directory.c_str());
    std::exit(1);
  }
  const int perThread = linesTotal / threads;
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
  const std::chrono::duration<double> called = std::chrono::steady_clock::now() - start;
  log->close();
  const std::chrono::duration<double> drained = std::chrono::steady_clock::now() - start;
  const double total = static_cast<double>(perThread) * threads;
  const std::uint64_t lost = log->linesLost();
  return Result{total / called.count(), (total - static_cast<double>(lost)) / drained.count(),
                lost};
}

void Print(const char* what, int threads, int lines, const Result& result) {
  std::printf("%-6s %8d %8d %14.0f %14.0f %12llu %9.2f%%\n", what, threads, lines,
              result.calledPerSecond, result.writtenPerSecond,
              static_cast<unsigned long long>(result.lost),
              100.0 * static_cast<double>(result.lost) / lines);
}

}  // namespace

int main() {
  std::string pattern = (std::filesystem::temp_directory_path() / "zelmora-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  std::printf("%-6s %8s %8s %14s %14s %12s %10s\n", "run", "threads", "lines", "handed/s",
              "written/s", "lines lost", "lost %");
  int run = 0;
  for (int threads : {1, 2, 8}) {
    const int total = kLinesTotal / threads * threads;
    Print("flood", threads, total,
          Run(pattern + "/run-" + std::to_string(++run), threads, kLinesTotal));
  }
  for (int threads : {1, 2, 8}) {
    const int total = kBurstLines / threads * threads;
    Print("burst", threads, total,
          Run(pattern + "/run-" + std::to_string(++run), threads, kBurstLines));
  }
  std::error_code ignored;
  std::filesystem::remove_all(pattern, ignored);
  return 0;
}
