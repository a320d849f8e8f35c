#include "core/VConcreteLog.h"

#include <sys/time.h>

#include <algorithm>
#include <cstring>

#include "core/VFiles.h"
#include "core/VLogFormat.h"
#include "core/VServer.h"

namespace {

constexpr char tOverflowMarker[] = "***\r\n";
constexpr std::size_t kOverflowMarkerSize = sizeof tOverflowMarker - 1;
constexpr std::int64_t kSecondsPerDay = 86400;

VLogStamp SystemClock() {
  timeval now{};
  ::gettimeofday(&now, nullptr);
  return VLogStamp{static_cast<std::int64_t>(now.tv_sec), static_cast<std::int32_t>(now.tv_usec)};
}

// The server's offset also keeps the process-wide localTimeDelta current, so a daylight-saving
// change shows in every local time rendering after the next log switch.
std::int32_t ServerTimeZoneOffset(std::int64_t when) {
  const std::int32_t delta = LocalTimeDeltaAt(static_cast<std::time_t>(when));
  localTimeDelta.store(delta);
  return delta;
}

std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  return a / b - ((a % b != 0) && (a < 0));
}

}  // namespace

std::unique_ptr<VConcreteLog> VConcreteLog::Create(std::string_view directoryName) {
  VLogSetup setup;
  setup.directory = PathInBaseDirectory(directoryName);
  setup.settingsPath = SettingsFilePath("Log");
  setup.timeZoneOffset = ServerTimeZoneOffset;
  return Create(std::move(setup));
}

std::unique_ptr<VConcreteLog> VConcreteLog::Create(VLogSetup setup) {
  if (!CheckAndCreateDirectory(setup.directory)) {
    return nullptr;  // CheckAndCreateDirectory has told the console why
  }
  if (!setup.clock) {
    setup.clock = SystemClock;
  }
  if (!setup.timeZoneOffset) {
    setup.timeZoneOffset = [](std::int64_t when) {
      return LocalTimeDeltaAt(static_cast<std::time_t>(when));
    };
  }
  std::unique_ptr<VConcreteLog> log(new VConcreteLog(std::move(setup)));
  log->restoreSettings();
  log->findLatestLogFile();
  {
    std::lock_guard<std::mutex> ring(log->ringMutex_);
    log->writerRunning_ = true;
  }
  log->swapperThread_ = std::thread(&VConcreteLog::swapper, log.get());
  return log;
}

VConcreteLog::VConcreteLog(VLogSetup setup)
    : setup_(std::move(setup)), fileBuffer_(new char[kBufferSize]) {
  const std::int64_t seconds = now().seconds;
  const std::int32_t delta = timeZoneOffset(seconds);
  thisDayStart_.store(FloorDiv(seconds + delta, kSecondsPerDay) * kSecondsPerDay - delta);
}

VConcreteLog::~VConcreteLog() {
  close();
}

VLogStamp VConcreteLog::now() const {
  return setup_.clock();
}

std::int32_t VConcreteLog::timeZoneOffset(std::int64_t when) const {
  return setup_.timeZoneOffset(when);
}

void VConcreteLog::log(const char* source, const char* lineName, int level, std::string_view format,
                       std::span<const VLogArg> args) {
  const VLogStamp stamp = now();
  VLogLineBuffer line;
  const std::size_t length =
      FormatLogLine(line, stamp.seconds - thisDayStart_.load(), stamp.microseconds / 10000, source,
                    lineName, level, format, args);
  putLine(line.data(), length, stamp.seconds);
}

void VConcreteLog::putLine(const char* bytes, std::size_t length, std::int64_t stamp) {
  if (stop_.load(std::memory_order_relaxed)) {
    return;
  }
  bool wakeWriter = false;
  {
    std::lock_guard<std::mutex> ring(ringMutex_);
    if (stop_.load(std::memory_order_relaxed)) {
      return;
    }
    // A line that does not fit beside the unwritten bytes becomes the overflow marker; when
    // even that does not fit, nothing is stored.
    const std::uint64_t room = bufferGet_ + kBufferSize - bufferPut_;
    if (length > room) {
      linesLost_.fetch_add(1, std::memory_order_relaxed);
      bytes = tOverflowMarker;
      length = kOverflowMarkerSize <= room ? kOverflowMarkerSize : 0;
    }
    const std::size_t position = static_cast<std::size_t>(bufferPut_ % kBufferSize);
    const std::size_t first = std::min(length, kBufferSize - position);
    std::memcpy(fileBuffer_.get() + position, bytes, first);
    std::memcpy(fileBuffer_.get(), bytes + first, length - first);
    if (!bufferDayEnd_) {
      // The line that triggers a switch becomes the first line of the next file.
      const std::int32_t limit = fileSizeLimit_.load(std::memory_order_relaxed);
      if (limit >= 0 && fileSize_ >= static_cast<std::uint64_t>(limit) &&
          fileSize_ >= kMinSwitchSize) {
        bufferDayEnd_ = bufferPut_;
        fileOverflowTime_ = stamp;
      } else if (stamp >= thisDayStart_.load(std::memory_order_relaxed) + thisLogStartTime_ +
                              swapIntervalInSeconds_.load(std::memory_order_relaxed)) {
        bufferDayEnd_ = bufferPut_;
      }
    }
    bufferPut_ += length;
    // A busy writer finds the line on its next round; only a sleeping one needs a signal,
    // and a gathering one once the ring fills up.
    wakeWriter = length != 0 &&
                 (writerSleeping_ || (writerGathering_ && bufferPut_ - bufferGet_ >= kGatherLimit));
    if (wakeWriter) {
      writerSleeping_ = false;
      writerGathering_ = false;
    }
  }
  if (wakeWriter) {
    dataLogged_.notify_one();
  }
}

void VConcreteLog::close() {
  if (closed_) {
    return;
  }
  closed_ = true;
  {
    std::lock_guard<std::mutex> ring(ringMutex_);
    stop_.store(true);
  }
  dataLogged_.notify_all();
  { std::lock_guard<std::mutex> guard(stopMutex_); }
  stopRequested_.notify_all();
  // The writer drains the ring, closes the file and ends.
  if (swapperThread_.joinable()) {
    swapperThread_.join();
  }
}

bool VConcreteLog::flush(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> ring(ringMutex_);
  const std::uint64_t target = bufferPut_;
  ++flushWaiters_;  // the writer stops gathering
  dataLogged_.notify_all();
  dataWritten_.wait_for(ring, timeout,
                        [this, target] { return bufferGet_ >= target || !writerRunning_; });
  --flushWaiters_;
  return bufferGet_ >= target;
}

std::string VConcreteLog::currentFileName() const {
  std::lock_guard<std::mutex> ring(ringMutex_);
  return currentFileName_;
}
