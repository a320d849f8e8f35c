/*
 * Google Test cases drive VConcreteLog through a hand-set clock and time zone offset and a
 * temporary directory, then check the files it leaves on disk. The fixture builds every log from
 * the same setup, so a second makeLog in one test reads the settings file an earlier log wrote.
 * VTestClock can hold the writer thread at its next clock read, which lets a test fill the ring
 * while nothing is drained; the test thread and threads registered with addCaller pass through.
 * Expected lines come from FormatLogLine where the exact text is not itself under test.
 */
#include "core/VConcreteLog.h"

#include <sys/stat.h>
#include <sys/time.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/VLogFormat.h"
#include "core/VServer.h"
#include "core/VSettings.h"
#include "tests/support/VTempBase.h"

namespace {

// This only bounds how long flush may wait; a passing test returns as soon as the writer catches
// up.
constexpr auto kPatience = std::chrono::milliseconds(20000);
// With offset 0, every file name and time stamp expected below is derived from this start.
constexpr std::int64_t kJuly15At10 = 900496800;  // 1998-07-15 10:00:00 GMT

// A clock the test sets by hand. The writer thread can be held at its next look at the clock,
// which keeps the ring from being emptied; the test thread and the threads that declared
// themselves callers are never held.
class VTestClock {
 public:
  VLogStamp now() {
    std::unique_lock<std::mutex> guard(mutex_);
    const std::thread::id me = std::this_thread::get_id();
    // Any thread that is neither the test thread nor a registered caller is treated as the writer
    // and blocks here while the hold is on.
    if (me != testThread_ && std::find(callers_.begin(), callers_.end(), me) == callers_.end()) {
      released_.wait(guard, [this] { return !holdWriter_; });
    }
    // The sub-second part is always 0, so every stamp in these tests ends in ".00".
    return VLogStamp{seconds.load(), 0};
  }
  void holdWriter() {
    std::lock_guard<std::mutex> guard(mutex_);
    holdWriter_ = true;
  }
  void releaseWriter() {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      holdWriter_ = false;
    }
    // Every held thread wakes; the predicate sees the cleared flag.
    released_.notify_all();
  }
  void addCaller() {
    std::lock_guard<std::mutex> guard(mutex_);
    callers_.push_back(std::this_thread::get_id());
  }

  // These are atomic because the writer thread reads them while the test thread sets them.
  std::atomic<std::int64_t> seconds{kJuly15At10};
  std::atomic<std::int32_t> offset{0};

 private:
  // Captured on the thread that constructs the fixture, which is the thread that runs the test
  // body.
  const std::thread::id testThread_ = std::this_thread::get_id();
  std::mutex mutex_;
  std::condition_variable released_;
  bool holdWriter_ = false;
  std::vector<std::thread::id> callers_;
};

template <typename... Args>
void Log(VConcreteLog& log, int level, std::string_view format, const Args&... args) {
  const std::array<VLogArg, sizeof...(Args)> argv{VLogArg(args)...};
  // With null session and address, the line is tagged "SYSTEM", as the expected lines show.
  log.log(nullptr, nullptr, level, format, argv);
}

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end = text.find("\r\n"); end != std::string::npos;
       end = text.find("\r\n", start)) {
    lines.push_back(text.substr(start, end - start));
    start = end + 2;
  }
  // Bytes left after the last CR LF fail the test, so a cut final line is caught.
  EXPECT_EQ(start, text.size()) << "text after the last CR LF";
  return lines;
}

void SetModificationTime(const std::string& path, std::int64_t seconds) {
  // The access and modification times are both set; the cleaner reads only the modification time.
  const timeval times[2] = {{static_cast<time_t>(seconds), 0}, {static_cast<time_t>(seconds), 0}};
  ASSERT_EQ(::utimes(path.c_str(), times), 0) << path;
}

class VConcreteLogTest : public testing::Test {
 protected:
  std::unique_ptr<VConcreteLog> makeLog() {
    VLogSetup setup;
    setup.directory = logsDirectory();
    // The settings file lies outside the logs directory, so it never shows up in logFiles().
    setup.settingsPath = base_.file("Log.settings");
    setup.clock = [this] { return clock_.now(); };
    // The offset ignores the time it is asked about; tests change it by storing a new value.
    setup.timeZoneOffset = [this](std::int64_t) { return clock_.offset.load(); };
    return VConcreteLog::Create(std::move(setup));
  }
  std::string logsDirectory() const { return base_.file("SystemLogs"); }
  std::string logPath(const std::string& name) const {
    return base_.file("SystemLogs/" + name + ".log");
  }
  std::string readLog(const std::string& name) const {
    return base_.read("SystemLogs/" + name + ".log");
  }
  // Names (without extension) of the files in the logs directory, sorted.
  std::vector<std::string> logFiles() const {
    std::vector<std::string> names;
    // No extension filter is applied, so non-log files such as "notes" appear and their survival
    // can be checked.
    for (const auto& entry : std::filesystem::directory_iterator(logsDirectory())) {
      names.push_back(entry.path().stem().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  // The line the log writes for `message` at the clock's time (GMT day, offset 0).
  std::string expectedLine(int level, const std::string& message) const {
    VLogLineBuffer buffer;
    // The clock's seconds modulo 86400 give the GMT time of day: the start value formats as
    // 10:00:00.00.
    const std::size_t length =
        FormatLogLine(buffer, clock_.seconds.load() % 86400, 0, nullptr, nullptr, level, "%s",
                      std::array<VLogArg, 1>{VLogArg(message)});
    return std::string(buffer.data(), length);
  }

  VTempBase base_;
  VTestClock clock_;
};

TEST_F(VConcreteLogTest, WritesLinesIntoAFileNamedForTheDay) {
  auto log = makeLog();
  ASSERT_NE(log, nullptr);
  log->log("SMTP-00001", "[10.0.0.1]", 2, "hello %s", std::array<VLogArg, 1>{VLogArg("world")});
  const std::string longText(300, 'z');
  Log(*log, 5, "%s", longText);
  ASSERT_TRUE(log->flush(kPatience));
  EXPECT_TRUE(log->isActiveFile("1998-07-15"));
  log->close();
  // Logging after close must not reach the file; the two-line check below relies on that.
  Log(*log, 1, "after close");

  ASSERT_EQ(logFiles(), std::vector<std::string>{"1998-07-15"});
  const std::vector<std::string> lines = SplitLines(readLog("1998-07-15"));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "10:00:00.00 2 SMTP-00001([10.0.0.1]) hello world");
  // The cut applies to the whole line, prefix included, not only to the message.
  EXPECT_EQ(lines[1].size(), kLogLineLimit) << "a long message is cut";
  EXPECT_EQ(lines[1], ("10:00:00.00 5 SYSTEM " + longText).substr(0, kLogLineLimit));
}

TEST_F(VConcreteLogTest, DirectoryThatCannotBeMadeGivesNoLog) {
  // A plain file at the directory's path makes creation fail; stderr is captured only to keep the
  // output quiet.
  base_.write("SystemLogs", "a file in the way");
  testing::internal::CaptureStderr();
  EXPECT_EQ(makeLog(), nullptr);
  testing::internal::GetCapturedStderr();
}

TEST_F(VConcreteLogTest, SwitchesFilesAtSliceBoundariesWithEndMarker) {
  auto log = makeLog();
  // With slices of 3600 s, 10:00 falls on slice 36000/3600*3600 = 36000. A nonzero slice adds
  // "_10:00" to the day name.
  ASSERT_TRUE(log->setSwapInterval(3600));
  Log(*log, 1, "first");
  ASSERT_TRUE(log->flush(kPatience));
  clock_.seconds = kJuly15At10 + 3599;
  Log(*log, 1, "still the first slice");
  ASSERT_TRUE(log->flush(kPatience));
  clock_.seconds = kJuly15At10 + 3600;
  Log(*log, 1, "second slice");
  ASSERT_TRUE(log->flush(kPatience));
  // At the next day the slice is 5/3600*3600 = 0, so the file takes the bare day name
  // "1998-07-16".
  clock_.seconds = kJuly15At10 + 14 * 3600 + 5;  // 00:00:05 the next day
  Log(*log, 1, "next day");
  log->close();

  const std::vector<std::string> expectedFiles = {"1998-07-15_10:00", "1998-07-15_11:00",
                                                  "1998-07-16"};
  ASSERT_EQ(logFiles(), expectedFiles);
  // Each file closed by a switch ends with the end marker; the last file, closed by close(), has
  // none.
  EXPECT_EQ(readLog("1998-07-15_10:00"),
            "10:00:00.00 1 SYSTEM first\r\n10:59:59.00 1 SYSTEM still the first slice\r\n"
            "*END*\r\n");
  EXPECT_EQ(readLog("1998-07-15_11:00"), "11:00:00.00 1 SYSTEM second slice\r\n*END*\r\n");
  EXPECT_EQ(readLog("1998-07-16"), "00:00:05.00 1 SYSTEM next day\r\n");
}

// Each line is about a hundred bytes against a 4096-byte limit, so the 200 lines spread over
// several files. Advancing the clock a minute per batch gives each overflow file a distinct
// "_HH:MM" name.
TEST_F(VConcreteLogTest, SizeLimitStartsFilesNamedAfterTheOverflowTime) {
  auto log = makeLog();
  ASSERT_TRUE(log->setSizeLimit(4096));
  const std::string payload(70, 'p');
  constexpr int kBatches = 10;
  constexpr int kLinesPerBatch = 20;
  for (int batch = 0; batch < kBatches; ++batch) {
    for (int i = 0; i < kLinesPerBatch; ++i) {
      Log(*log, 3, "line %d %s", batch * kLinesPerBatch + i, payload);
    }
    ASSERT_TRUE(log->flush(kPatience));
    clock_.seconds += 60;
  }
  log->close();

  const std::vector<std::string> files = logFiles();
  ASSERT_GE(files.size(), 3u);
  EXPECT_EQ(files.front(), "1998-07-15");
  int expectedNumber = 0;
  for (std::size_t f = 0; f < files.size(); ++f) {
    SCOPED_TRACE("file " + files[f]);
    const std::string content = readLog(files[f]);
    std::vector<std::string> lines = SplitLines(content);
    ASSERT_FALSE(lines.empty());
    if (f + 1 < files.size()) {
      // A file is switched only after it has reached the limit, so every closed file holds at
      // least 4096 bytes.
      EXPECT_GE(content.size(), 4096u);
      EXPECT_EQ(lines.back(), "*END*");
      lines.pop_back();
    }
    if (f > 0) {
      // "1998-07-15_HH:MM": the first line carries the time of the overflow.
      ASSERT_EQ(files[f].size(), 16u);
      // The file takes its name from the overflow time, which is the minute of its first line.
      EXPECT_EQ(lines.front().substr(0, 5), files[f].substr(11, 5));
    }
    for (const std::string& line : lines) {
      // substr(12) drops the "HH:MM:SS.00 " prefix. Running numbers across all files prove that no
      // line is lost or repeated at a switch.
      EXPECT_EQ(line.substr(12),
                "3 SYSTEM line " + std::to_string(expectedNumber++) + " " + payload);
    }
  }
  EXPECT_EQ(expectedNumber, kBatches * kLinesPerBatch);
  EXPECT_EQ(log->linesLost(), 0u);
}

TEST_F(VConcreteLogTest, LinesThatDoNotFitBecomeTheOverflowMarker) {
  // The hold is set before makeLog, so the writer blocks before it opens any file.
  clock_.holdWriter();  // the writer stops at its first look at the clock: nothing is written
  auto log = makeLog();
  const std::string message(77, 'm');
  const std::size_t lineSize = expectedLine(1, message).size();
  // fitting is the number of whole lines the ring holds. Each 5-byte "***\r\n" marker then takes
  // the space that is left, and 10 more lines find room for neither.
  const std::size_t fitting = VConcreteLog::kBufferSize / lineSize;
  const std::size_t markers = (VConcreteLog::kBufferSize - fitting * lineSize) / 5;
  const std::size_t logged = fitting + markers + 10;
  for (std::size_t i = 0; i < logged; ++i) {
    Log(*log, 1, "%s", message);
  }
  // Every line that was not kept whole counts as lost, whether or not it left a marker.
  EXPECT_EQ(log->linesLost(), logged - fitting);
  clock_.releaseWriter();
  log->close();

  std::string expected;
  for (std::size_t i = 0; i < fitting; ++i) {
    expected += expectedLine(1, message);
  }
  for (std::size_t i = 0; i < markers; ++i) {
    expected += "***\r\n";
  }
  EXPECT_EQ(readLog("1998-07-15"), expected);
}

TEST_F(VConcreteLogTest, BurstFromSeveralThreadsArrivesWholeAndInOrder) {
  // A busy server logs thousands of lines while the writer is away (here: held before it
  // opens the first file); the ring keeps them all, long lines included.
  clock_.holdWriter();
  auto log = makeLog();
  constexpr int kThreads = 8;
  constexpr int kLines = 600;
  const std::string payload(kLogLineLimit, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, &log, &payload, t] {
      // Registered so the clock never holds these threads while the writer stays blocked.
      clock_.addCaller();
      for (int i = 0; i < kLines; ++i) {
        Log(*log, 4, "thread %d line %d %s", t, i, payload);
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  clock_.releaseWriter();
  log->close();

  EXPECT_EQ(log->linesLost(), 0u);
  std::array<int, kThreads> nextLine{};
  for (const std::string& line : SplitLines(readLog("1998-07-15"))) {
    int thread = -1;
    int number = -1;
    ASSERT_EQ(std::sscanf(line.c_str(), "10:00:00.00 4 SYSTEM thread %d line %d", &thread, &number),
              2)
        << line;
    // The payload alone is kLogLineLimit long, so every line is cut to exactly that size.
    ASSERT_EQ(line.size(), kLogLineLimit) << line;
    ASSERT_TRUE(thread >= 0 && thread < kThreads) << line;
    // Lines from different threads may interleave freely, but each thread's lines must stay in its
    // own order.
    EXPECT_EQ(number, nextLine[static_cast<std::size_t>(thread)]) << "order of " << line;
    nextLine[static_cast<std::size_t>(thread)] = number + 1;
  }
  for (int lines : nextLine) {
    EXPECT_EQ(lines, kLines);
  }
}

TEST_F(VConcreteLogTest, DaylightSavingChangeIsPickedUpAtTheNextSwitch) {
  auto log = makeLog();
  ASSERT_TRUE(log->setSwapInterval(3600));
  Log(*log, 1, "winter");
  ASSERT_TRUE(log->flush(kPatience));
  // The first file's slice ends at 11:00 GMT. The switch re-reads the offset: local time becomes
  // 12:00, so the new file and its lines say 12:00.
  clock_.offset = 3600;
  clock_.seconds = kJuly15At10 + 3600;
  Log(*log, 1, "switch");
  ASSERT_TRUE(log->flush(kPatience));
  Log(*log, 1, "summer");
  log->close();

  const std::vector<std::string> expectedFiles = {"1998-07-15_10:00", "1998-07-15_12:00"};
  ASSERT_EQ(logFiles(), expectedFiles);
  const std::vector<std::string> lines = SplitLines(readLog("1998-07-15_12:00"));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "12:00:00.00 1 SYSTEM summer");
}

// The active file is made 30 days old and still survives. 1998-07-01 is exactly one interval old
// and goes; 1998-07-14 is one second younger and stays; notes.txt is not a ".log" file and is
// ignored.
TEST_F(VConcreteLogTest, CleanerDeletesOldFilesButNeverTheFileBeingWritten) {
  auto log = makeLog();
  Log(*log, 1, "current");
  ASSERT_TRUE(log->flush(kPatience));
  base_.write("SystemLogs/1998-07-01.log", "old\r\n");
  base_.write("SystemLogs/1998-07-14.log", "recent\r\n");
  base_.write("SystemLogs/notes.txt", "not a log\r\n");
  const std::int64_t now = clock_.seconds.load();
  SetModificationTime(logPath("1998-07-15"), now - 30 * 86400);
  SetModificationTime(logPath("1998-07-01"), now - log->deleteInterval());
  SetModificationTime(logPath("1998-07-14"), now - log->deleteInterval() + 1);
  SetModificationTime(base_.file("SystemLogs/notes.txt"), now - 30 * 86400);

  testing::internal::CaptureStderr();
  log->cleanDirectory();
  EXPECT_NE(testing::internal::GetCapturedStderr().find("cleaning Logs directory"),
            std::string::npos);
  const std::vector<std::string> expectedFiles = {"1998-07-14", "1998-07-15", "notes"};
  EXPECT_EQ(logFiles(), expectedFiles);
  log->close();
}

TEST_F(VConcreteLogTest, ListsAndRemovesFilesButNotTheActiveOne) {
  auto log = makeLog();
  Log(*log, 1, "current");
  ASSERT_TRUE(log->flush(kPatience));
  base_.write("SystemLogs/1998-07-01.log", std::string(1500, 'x'));
  base_.write("SystemLogs/Special-A.log", "");
  base_.write("SystemLogs/other.txt", "");

  // The entries come sorted by name and include the active file, with sizes read from disk;
  // other.txt is left out.
  const std::vector<VLogFileInfo> all = log->listLogFiles("");
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].name, "1998-07-01");
  EXPECT_EQ(all[0].size, 1500u);
  EXPECT_FALSE(all[0].active);
  EXPECT_EQ(all[1].name, "1998-07-15");
  EXPECT_TRUE(all[1].active);
  EXPECT_EQ(all[2].name, "Special-A");
  const std::vector<VLogFileInfo> filtered = log->listLogFiles("special-a");
  ASSERT_EQ(filtered.size(), 1u);
  EXPECT_EQ(filtered[0].name, "Special-A");

  struct Case {
    const char* name;
    bool removed;
  };
  // The cases are: the active file, a path that leaves the directory, an empty name, a missing
  // file, a real delete, and the same delete repeated.
  const Case cases[] = {{"1998-07-15", false}, {"../SystemLogs/1998-07-01", false},
                        {"", false},           {"missing", false},
                        {"1998-07-01", true},  {"1998-07-01", false}};
  for (const Case& c : cases) {
    EXPECT_EQ(log->removeLogFile(c.name), c.removed) << "name: \"" << c.name << '"';
  }
  EXPECT_TRUE(base_.exists("SystemLogs/1998-07-15.log"));
  EXPECT_FALSE(base_.exists("SystemLogs/1998-07-01.log"));
  log->close();
}

TEST_F(VConcreteLogTest, ContinuesANewerFileFoundAtStartAndRejectsFutureOnes) {
  base_.write("SystemLogs/1998-07-15_09:00.log", "earlier\r\n");
  // Local now is 1998-07-15 10:00, so the 07-16 file is in the future and is skipped with a
  // warning. "1998-07-15_09:00" sorts after the computed name "1998-07-15", so the log appends to
  // it and no day file is created.
  base_.write("SystemLogs/1998-07-16.log", "");
  testing::internal::CaptureStderr();
  auto log = makeLog();
  const std::string console = testing::internal::GetCapturedStderr();
  EXPECT_NE(console.find("Log file with a future date is detected!"), std::string::npos);
  Log(*log, 1, "appended");
  log->close();

  EXPECT_EQ(readLog("1998-07-15_09:00"), "earlier\r\n10:00:00.00 1 SYSTEM appended\r\n");
  EXPECT_FALSE(base_.exists("SystemLogs/1998-07-15.log"));
  EXPECT_EQ(readLog("1998-07-16"), "");
}

TEST_F(VConcreteLogTest, SettingsAreReadCheckedAndWritten) {
  VSettings settings;
  // "1h" reads as 3600 s and "3d" as 259200 s.
  settings.addString("1h", "SwapInterval");
  settings.addString("3d", "DeleteInterval");
  settings.addString("8192", "SizeLimit");
  ASSERT_TRUE(WriteSettingsFile(base_.file("Log.settings"), settings).ok());
  {
    auto log = makeLog();
    EXPECT_EQ(log->swapInterval(), 3600);
    EXPECT_EQ(log->deleteInterval(), 259200);
    EXPECT_EQ(log->sizeLimit(), 8192);
    ASSERT_TRUE(log->setSwapInterval(1800));
    // -1 is inside the size limit's range, and a later log reads it back from the file.
    ASSERT_TRUE(log->setSizeLimit(-1));
    log->updateSettings();
  }
  {
    auto log = makeLog();
    EXPECT_EQ(log->swapInterval(), 1800);
    EXPECT_EQ(log->deleteInterval(), 259200);
    EXPECT_EQ(log->sizeLimit(), -1);
  }

  // A bad value keeps what was read before it and the defaults after it.
  settings.addString("2h", "SwapInterval");
  // "1d" (86400 s) is below the delete interval's minimum. The new log therefore keeps its
  // starting 604800, and SizeLimit is never read, so the -1 seen is also its starting value.
  settings.addString("1d", "DeleteInterval");
  ASSERT_TRUE(WriteSettingsFile(base_.file("Log.settings"), settings).ok());
  testing::internal::CaptureStderr();
  auto log = makeLog();
  EXPECT_NE(testing::internal::GetCapturedStderr().find(
                "Log Settings values are incorrect, using defaults"),
            std::string::npos);
  EXPECT_EQ(log->swapInterval(), 7200);
  EXPECT_EQ(log->deleteInterval(), 604800);
  EXPECT_EQ(log->sizeLimit(), -1);
}

TEST_F(VConcreteLogTest, SettersAcceptOnlyTheirRanges) {
  auto log = makeLog();
  struct Case {
    bool (VConcreteLog::*set)(std::int32_t);
    std::int32_t value;
    bool accepted;
  };
  // Each pair sits on either side of a range boundary.
  const Case cases[] = {
      {&VConcreteLog::setSwapInterval, 899, false},
      {&VConcreteLog::setSwapInterval, 900, true},
      {&VConcreteLog::setSwapInterval, 86400, true},
      {&VConcreteLog::setSwapInterval, 86401, false},
      {&VConcreteLog::setDeleteInterval, 259199, false},
      {&VConcreteLog::setDeleteInterval, 259200, true},
      {&VConcreteLog::setSizeLimit, -2, false},
      {&VConcreteLog::setSizeLimit, -1, true},
      {&VConcreteLog::setSizeLimit, 0, true},
  };
  for (const Case& c : cases) {
    // The pointer-to-member call runs each setter on the same log.
    EXPECT_EQ(((*log).*c.set)(c.value), c.accepted) << "value " << c.value;
  }
}

}  // namespace
