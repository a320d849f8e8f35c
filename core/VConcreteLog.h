#pragma once
// VConcreteLog: the process log. Callers on any thread format a line into a buffer on their
// own stack, then hand it over by one short copy into a 2 MB ring under ringMutex_; a single
// writer thread (the swapper) moves the ring to the current file in SystemLogs in large
// chunks, switches files at time-slice boundaries and at the size limit, and deletes old
// files. Callers never wait for file I/O. The writer is signalled only by the first line into
// an empty ring; it then lets lines gather for a few milliseconds, so that a busy server costs
// it one wake-up and one write per gathering rather than per line.
//
// The ring holds a burst of thousands of full-length lines, so a busy server at "All Info"
// loses none while the writer catches up; a line that finds the ring full all the same
// becomes the overflow marker. Problems of the log itself go to the console only.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/VFileDescriptor.h"
#include "core/VLog.h"
#include "core/VSettingRule.h"

// GMT seconds with microseconds.
struct VLogStamp {
  std::int64_t seconds = 0;
  std::int32_t microseconds = 0;
};

// Where a log lives and which clock it reads. The server's log takes the defaults; tests pass
// a temporary directory and a clock of their own.
struct VLogSetup {
  std::string directory;             // the logs directory, created if missing
  std::string settingsPath;          // the Log.settings file; empty: no settings file
  std::function<VLogStamp()> clock;  // null: the system clock
  std::function<std::int32_t(std::int64_t)> timeZoneOffset;  // null: the local time zone
};

// One entry of the log file list.
struct VLogFileInfo {
  std::string name;  // without the ".log" extension
  std::uint64_t size = 0;
  bool active = false;  // the file being written
};

class VConcreteLog final : public VLog {
 public:
  // The ring: about ten thousand lines of the longest kind.
  static constexpr std::size_t kBufferSize = 2 * 1024 * 1024;
  static constexpr std::int32_t kMinSwapInterval = 900;
  static constexpr std::int32_t kMaxSwapInterval = 86400;
  static constexpr std::int32_t kMinDeleteInterval = 259200;
  static constexpr std::int32_t kMinSizeLimit = -1;
  static constexpr std::int32_t kMaxSettingValue = 2147483647;
  // The keys of Log.settings and what they accept.
  static constexpr VSettingRule ruleSwapInterval =
      VSettingRule::Seconds("SwapInterval", kMinSwapInterval, kMaxSwapInterval);
  static constexpr VSettingRule ruleDeleteInterval =
      VSettingRule::Seconds("DeleteInterval", kMinDeleteInterval, kMaxSettingValue);
  static constexpr VSettingRule ruleSizeLimit =
      VSettingRule::Number("SizeLimit", kMinSizeLimit, kMaxSettingValue);
  static constexpr VSettingRule settingRules[] = {ruleSwapInterval, ruleDeleteInterval,
                                                  ruleSizeLimit};
  // How long the writer lets lines gather after the first one into an empty ring; it goes
  // earlier once the ring holds kGatherLimit bytes, or for flush() and close().
  static constexpr std::chrono::milliseconds kGatherTime{2};
  static constexpr std::size_t kGatherLimit = kBufferSize / 4;
  // A file never switches for size below this many bytes.
  static constexpr std::uint64_t kMinSwitchSize = 4096;

  // The server's log in BaseDirectoryName + `directoryName`, with Log.settings; keeps
  // localTimeDelta up to date. Null (with a console line) when the directory cannot be made.
  static std::unique_ptr<VConcreteLog> Create(std::string_view directoryName);
  static std::unique_ptr<VConcreteLog> Create(VLogSetup setup);
  ~VConcreteLog() override;  // closes when not closed yet

  void log(const char* source, const char* lineName, int level, std::string_view format,
           std::span<const VLogArg> args) override;

  // Drains the buffer, closes the file, and ends the writer thread.
  // Lines logged afterwards are dropped. Safe to call twice. Main thread.
  void close();

  // Waits until the writer has written everything logged so far; false after `timeout` (for
  // example while no file can be opened).
  bool flush(std::chrono::milliseconds timeout);

  // Lines replaced by the overflow marker or dropped because the ring was full.
  std::uint64_t linesLost() const { return linesLost_.load(); }

  // Settings (VConcreteLog_Settings.cpp). The setters check the ranges and return false (and
  // change nothing) for an unacceptable value.
  void restoreSettings();
  void updateSettings();
  std::int32_t swapInterval() const { return swapIntervalInSeconds_.load(); }
  std::int32_t deleteInterval() const { return deleteIntervalInSeconds_.load(); }
  std::int32_t sizeLimit() const { return fileSizeLimit_.load(); }
  bool setSwapInterval(std::int32_t seconds);
  bool setDeleteInterval(std::int32_t seconds);
  bool setSizeLimit(std::int32_t bytes);

  // Files (VConcreteLog_Files.cpp). Names are given without the ".log" extension.
  bool isActiveFile(std::string_view name) const;
  // Deletes that file unless it is the file being written or not a plain file name.
  bool removeLogFile(std::string_view name);
  // The log files whose name contains `filter` (ASCII case ignored), in ascending name order.
  std::vector<VLogFileInfo> listLogFiles(std::string_view filter) const;
  // Deletes every log file not modified for the delete interval, except the file being written.
  void cleanDirectory();
  std::string currentFileName() const;
  const std::string& directory() const { return setup_.directory; }

 private:
  explicit VConcreteLog(VLogSetup setup);
  VLogStamp now() const;
  std::int32_t timeZoneOffset(std::int64_t when) const;
  void putLine(const char* bytes, std::size_t length, std::int64_t stamp);

  // Writer thread (VConcreteLog_Swapper.cpp).
  void swapper();
  void swapperLoop();
  // Writes the next piece of the ring; called and returns with `ring` (ringMutex_) held.
  void writeChunk(std::unique_lock<std::mutex>& ring);
  bool switchFiles();
  bool waitForStop(std::chrono::seconds timeout);
  void findLatestLogFile();

  VLogSetup setup_;
  VFileDescriptor currentFile_;        // writer thread only (and close() after it ended)
  bool writeFailureReported_ = false;  // writer thread only

  // A plain mutex rather than a VLock: it is held for one copy of a line and taken by every
  // logging thread, so it must not hand itself over in turn (one thread switch per line).
  // A leaf: nothing else is taken while it is held.
  mutable std::mutex ringMutex_;
  std::condition_variable dataLogged_;   // the writer sleeps on it while the ring is empty
  std::condition_variable dataWritten_;  // flush() waits on it for bufferGet_ to advance
  std::string currentFileName_;          // guarded by ringMutex_
  std::uint64_t fileSize_ = 0;           // guarded by ringMutex_
  // Ever-increasing byte counters; the ring position is the counter modulo kBufferSize.
  std::uint64_t bufferPut_ = 0;  // guarded by ringMutex_
  std::uint64_t bufferGet_ = 0;  // guarded by ringMutex_
  // bufferPut_ value at which the current file ends; none when no switch is pending. 0 at
  // start, so that the first line opens the first file.
  std::optional<std::uint64_t> bufferDayEnd_{0};  // guarded by ringMutex_
  std::int64_t thisLogStartTime_ = 0;             // guarded by ringMutex_; from thisDayStart_
  std::int64_t fileOverflowTime_ = 0;             // guarded by ringMutex_; 0 = none
  bool writerSleeping_ = false;                   // guarded by ringMutex_; on an empty ring
  bool writerGathering_ = false;                  // guarded by ringMutex_; see kGatherTime
  int flushWaiters_ = 0;                          // guarded by ringMutex_
  bool writerRunning_ = false;                    // guarded by ringMutex_
  std::atomic<std::int64_t> thisDayStart_{0};     // GMT time of the log day's local midnight
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> linesLost_{0};
  std::string latestLogFile_;  // before the first file is opened: newest file found at start

  std::atomic<std::int32_t> swapIntervalInSeconds_{86400};
  std::atomic<std::int32_t> deleteIntervalInSeconds_{604800};
  std::atomic<std::int32_t> fileSizeLimit_{-1};

  std::mutex stopMutex_;  // lets the writer sleep until a stop request
  std::condition_variable stopRequested_;
  bool closed_ = false;                 // main thread only
  std::unique_ptr<char[]> fileBuffer_;  // the ring; bytes between bufferGet_ and bufferPut_
                                        // are read by the writer without the lock
  std::thread swapperThread_;
};
