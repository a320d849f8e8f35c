#include "core/VConcreteLog.h"

#include <sys/time.h>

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
    std::lock_guard<VLock> guard(log->mainLock_);
    log->swapperRunning_ = true;
  }
  log->swapperThread_ = std::thread(&VConcreteLog::swapper, log.get());
  if (log->setup_.registerPages && WebMonitorProcessors) {
    WebMonitorProcessors->insertObject(log.get(), "Log", false);
    WebMonitorProcessors->insertObject(log.get(), "LogList", true);
  }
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
  if (stop_.load()) {
    return;
  }
  mainLock_.lock();
  if (stop_.load()) {
    mainLock_.unlock();
    return;
  }
  // A line that does not fit beside the unwritten bytes becomes the overflow marker; when even
  // that does not fit, nothing is stored.
  const std::uint64_t room = bufferGet_ + kBufferSize - bufferPut_;
  if (length > room) {
    linesLost_.fetch_add(1);
    bytes = tOverflowMarker;
    length = kOverflowMarkerSize <= room ? kOverflowMarkerSize : 0;
  }
  std::size_t copied = 0;
  while (copied < length) {
    const std::size_t position = static_cast<std::size_t>((bufferPut_ + copied) % kBufferSize);
    const std::size_t piece = std::min(length - copied, kBufferSize - position);
    std::memcpy(fileBuffer_.get() + position, bytes + copied, piece);
    copied += piece;
  }
  if (!bufferDayEnd_) {
    // The line that triggers a switch becomes the first line of the next file.
    const std::int32_t limit = fileSizeLimit_.load();
    if (limit >= 0 && fileSize_ >= static_cast<std::uint64_t>(limit) &&
        fileSize_ >= kMinSwitchSize) {
      bufferDayEnd_ = bufferPut_;
      fileOverflowTime_ = stamp;
    } else if (stamp >= thisDayStart_.load() + thisLogStartTime_ + swapIntervalInSeconds_.load()) {
      bufferDayEnd_ = bufferPut_;
    }
  }
  bufferPut_ += length;
  mainLock_.unlockWithCondition(1);
}

void VConcreteLog::close() {
  if (closed_) {
    return;
  }
  closed_ = true;
  mainLock_.lock();
  stop_.store(true);
  const bool running = swapperRunning_;
  mainLock_.unlockWithCondition(1);
  { std::lock_guard<std::mutex> guard(stopMutex_); }
  stopRequested_.notify_all();
  if (running) {
    // The writer drains the ring, closes the file and answers with condition 2.
    mainLock_.lockWhenCondition(2);
    mainLock_.unlockWithCondition(0);
  }
  if (swapperThread_.joinable()) {
    swapperThread_.join();
  }
  if (WebMonitorProcessors) {
    WebMonitorProcessors->removeObject(this);
  }
}

bool VConcreteLog::flush(std::chrono::milliseconds timeout) {
  // Every stored line leaves the condition at 1; the writer sets 0 once the ring is empty.
  if (!mainLock_.lockWhenCondition(0, timeout)) {
    return false;
  }
  mainLock_.unlockWithCondition(0);
  return true;
}

std::string VConcreteLog::currentFileName() const {
  std::lock_guard<VLock> guard(mainLock_);
  return currentFileName_;
}
