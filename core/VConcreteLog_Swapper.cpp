#include "core/VConcreteLog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <filesystem>

#include "core/VFiles.h"
#include "core/VLogFormat.h"
#include "core/VServer.h"

namespace {

constexpr char tEndMarker[] = "*END*\r\n";
constexpr std::int64_t kSecondsPerDay = 86400;
constexpr std::size_t kLatestLogFileMax = 99;
// After a switch the directory is cleaned this much later; a failed open is retried as often.
constexpr auto kCleaningDelay = std::chrono::seconds(30);
constexpr auto kOpenRetryDelay = std::chrono::seconds(30);

std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  return a / b - ((a % b != 0) && (a < 0));
}

}  // namespace

void VConcreteLog::swapper() {
  try {
    swapperLoop();
  } catch (const std::exception& e) {
    // Nothing may leave a thread body; without its writer the log only fills its ring.
    ConsoleLine(std::string("+++ log writer stopped: ") + e.what());
    std::lock_guard<std::mutex> ring(ringMutex_);
    writerRunning_ = false;
    writerSleeping_ = false;
  }
  dataWritten_.notify_all();
}

void VConcreteLog::swapperLoop() {
  using Clock = std::chrono::steady_clock;
  constexpr Clock::time_point kNoCleaning = Clock::time_point::max();
  Clock::time_point cleanAt = kNoCleaning;
  std::unique_lock<std::mutex> ring(ringMutex_);
  for (;;) {
    if (bufferGet_ == bufferPut_ && !stop_.load()) {
      // Callers signal a sleeping writer with their next line.
      writerSleeping_ = true;
      const auto woken = [this] { return bufferGet_ != bufferPut_ || stop_.load(); };
      bool hasWork = true;
      if (cleanAt == kNoCleaning) {
        dataLogged_.wait(ring, woken);
      } else {
        hasWork = dataLogged_.wait_until(ring, cleanAt, woken);
      }
      writerSleeping_ = false;
      if (!hasWork) {
        ring.unlock();
        cleanDirectory();
        ring.lock();
        cleanAt = kNoCleaning;
        continue;
      }
      // One write for the lines of the next few milliseconds rather than one per line.
      writerGathering_ = true;
      dataLogged_.wait_for(ring, kGatherTime, [this] {
        return stop_.load() || flushWaiters_ != 0 || bufferPut_ - bufferGet_ >= kGatherLimit;
      });
      writerGathering_ = false;
    }
    writeChunk(ring);
    const bool switchDue = bufferDayEnd_ && bufferGet_ == *bufferDayEnd_;
    const bool remaining = bufferGet_ != bufferPut_;
    if (stop_.load() && (!remaining || (!currentFile_.valid() && !switchDue))) {
      break;  // with the lock held
    }
    if (switchDue) {
      ring.unlock();
      if (!switchFiles()) {
        // The switch stays pending; new lines overflow once the ring is full.
        const bool stopping = waitForStop(kOpenRetryDelay);
        ring.lock();
        if (stopping) {
          break;
        }
        continue;
      }
      ring.lock();
      cleanAt = Clock::now() + kCleaningDelay;
    } else if (cleanAt != kNoCleaning && Clock::now() >= cleanAt) {
      ring.unlock();
      cleanDirectory();
      ring.lock();
      cleanAt = kNoCleaning;
    }
  }
  if (currentFile_.valid()) {
    (void)currentFile_.close();
  }
  writerRunning_ = false;
}

void VConcreteLog::writeChunk(std::unique_lock<std::mutex>& ring) {
  const std::uint64_t end = bufferDayEnd_.value_or(bufferPut_);
  const std::size_t position = static_cast<std::size_t>(bufferGet_ % kBufferSize);
  const std::size_t chunk =
      static_cast<std::size_t>(std::min<std::uint64_t>(end - bufferGet_, kBufferSize - position));
  if (chunk == 0) {
    return;
  }
  // Callers never write into the unwritten part of the ring, so it is read without the lock;
  // everything logged meanwhile goes out with the next chunk.
  ring.unlock();
  const char* bytes = fileBuffer_.get() + position;
  const bool written = currentFile_.valid();
  if (written) {
    VStatus status = WriteToFile(currentFile_.get(), bytes, chunk);
    if (!status.ok() && !writeFailureReported_) {
      writeFailureReported_ = true;
      ConsoleLine("Failed to write the Log File: " + status.text());
    }
  }
  if (DumpLogToConsole.load()) {
    (void)WriteToFile(STDERR_FILENO, bytes, chunk);
  }
  ring.lock();
  bufferGet_ += chunk;
  if (written) {
    fileSize_ += chunk;
  }
  dataWritten_.notify_all();
}

bool VConcreteLog::switchFiles() {
  const std::int64_t seconds = now().seconds;
  // Read the offset again at every switch: daylight saving moves it twice a year.
  const std::int32_t delta = timeZoneOffset(seconds);
  const std::int64_t dayStart = FloorDiv(seconds + delta, kSecondsPerDay) * kSecondsPerDay - delta;
  const std::int32_t swap = swapIntervalInSeconds_.load();
  const std::int64_t slice = (seconds - dayStart) % kSecondsPerDay / swap * swap;
  std::int64_t overflowTime = 0;
  std::string previousName;
  {
    std::lock_guard<std::mutex> ring(ringMutex_);
    overflowTime = fileOverflowTime_;
    previousName = currentFileName_;
  }
  const std::int64_t namingTime = overflowTime != 0 ? overflowTime : dayStart + slice;
  std::string name = FormatLogFileName(namingTime, delta, overflowTime != 0 || slice != 0);
  if (!latestLogFile_.empty()) {
    // Keep appending to a newer file found at start (the clock may have been set back).
    if (latestLogFile_ > name) {
      ConsoleLine("latest Log file is " + latestLogFile_ + ", using it instead of " + name);
      name = latestLogFile_;
    }
    latestLogFile_.clear();
  }

  // Two size switches within one minute give the same name: keep writing that file rather
  // than ending it and opening it again.
  if (!currentFile_.valid() || name != previousName) {
    if (currentFile_.valid()) {
      (void)WriteToFile(currentFile_.get(), tEndMarker, sizeof tEndMarker - 1);
      ConsoleLine("Log swapper switches files");
      (void)currentFile_.close();
    }
    const std::string path = JoinPath(setup_.directory, name + ".log");
    currentFile_.reset(
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, kFilePermissions));
    struct stat info {};
    if (!currentFile_.valid() || ::fstat(currentFile_.get(), &info) != 0) {
      currentFile_.reset();
      ConsoleLine("Failed to open Log File " + path);
      std::lock_guard<std::mutex> ring(ringMutex_);
      currentFileName_.clear();
      return false;
    }
    (void)::fchmod(currentFile_.get(), kFilePermissions);  // whatever the umask
    writeFailureReported_ = false;
    std::lock_guard<std::mutex> ring(ringMutex_);
    fileSize_ = static_cast<std::uint64_t>(info.st_size);
  }
  std::lock_guard<std::mutex> ring(ringMutex_);
  currentFileName_ = name;
  fileOverflowTime_ = 0;
  thisDayStart_.store(dayStart);
  thisLogStartTime_ = slice;
  bufferDayEnd_.reset();
  return true;
}

bool VConcreteLog::waitForStop(std::chrono::seconds timeout) {
  std::unique_lock<std::mutex> guard(stopMutex_);
  return stopRequested_.wait_for(guard, timeout, [this] { return stop_.load(); });
}

void VConcreteLog::findLatestLogFile() {
  std::error_code error;
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(setup_.directory, error)) {
    if (entry.path().extension() == ".log") {
      names.push_back(entry.path().filename().string());
    }
  }
  std::sort(names.begin(), names.end());
  const VLogStamp stamp = now();
  const std::int64_t localNow = stamp.seconds + timeZoneOffset(stamp.seconds);
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    const std::string stem = it->substr(0, it->size() - 4);
    const std::optional<std::int64_t> start = ParseLogFileName(stem);
    if (!start || stem.size() > kLatestLogFileMax) {
      continue;
    }
    if (*start > localNow) {
      ConsoleLine("Log file with a future date is detected!");
      continue;
    }
    latestLogFile_ = stem;
    return;
  }
}
