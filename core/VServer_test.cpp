/*
 * Tests for the process-wide helpers declared in VServer.h: WriteToFile, path joining,
 * operating-system names, GetErrorCode, ServerLog level filtering, AbendServer, LocalTimeDeltaAt
 * and GetMaxNumberOfFiles. Several tests change process-wide state (the directory globals,
 * SystemLog, theServerLogLevel, endFlag, TZ and the open-files limit). Each saves the old value
 * first and puts it back before returning, except that the open-files limit may stay raised.
 */
#include "core/VServer.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/VFileDescriptor.h"
#include "tests/support/VTempBase.h"

namespace {

// Keeps what reaches SystemLog, and puts the previous log back afterwards.
class VRecordingLog : public VLog {
 public:
  struct Line {
    std::string source;
    int level;
    std::string format;
  };
  // Installs itself as SystemLog through an atomic exchange and keeps the previous log, which the
  // destructor stores back. The recorder therefore has to outlive every log call it should see.
  VRecordingLog() : previous_(SystemLog.exchange(this)) {}
  ~VRecordingLog() override { SystemLog.store(previous_); }
  // Records only the source, level and format text, not the arguments; a null source is stored as
  // "".
  void log(const char* source, const char*, int level, std::string_view format,
           std::span<const VLogArg>) override {
    lines.push_back({source != nullptr ? source : "", level, std::string(format)});
  }
  std::vector<Line> lines;

 private:
  VLog* previous_;
};

// A 1 MiB patterned buffer goes through a pipe while a second thread drains it, so WriteToFile
// must keep looping over partial writes until every byte is written.
TEST(VServerTest, WriteToFileWritesEverythingThroughPartialWrites) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  VFileDescriptor readEnd(ends[0]);
  VFileDescriptor writeEnd(ends[1]);
  // Far more than a pipe holds, so the writer sees partial writes while the reader drains.
  std::string bytes(1 << 20, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = static_cast<char>(i * 7 % 251);
  }
  std::string received;
  std::thread reader([&] {
    char chunk[4096];
    for (;;) {
      const ssize_t got = ::read(readEnd.get(), chunk, sizeof chunk);
      if (got <= 0) {
        return;
      }
      received.append(chunk, static_cast<std::size_t>(got));
    }
  });
  const VStatus status = WriteToFile(writeEnd.get(), bytes.data(), bytes.size());
  // Closing the write end lets the reader's read return 0 and end its loop. Without it, join would
  // wait forever.
  writeEnd.reset();
  reader.join();
  EXPECT_TRUE(status.ok());
  EXPECT_TRUE(received == bytes);
}

// Writing to a descriptor opened read-only, and to -1, must both report failure.
TEST(VServerTest, WriteToFileReportsFailure) {
  VTempBase base;
  base.write("readonly", "x");
  VFileDescriptor readOnly(::open(base.file("readonly").c_str(), O_RDONLY));
  ASSERT_TRUE(readOnly.valid());
  for (int fd : {readOnly.get(), -1}) {
    const VStatus status = WriteToFile(fd, "abc", 3);
    EXPECT_FALSE(status.ok()) << "fd " << fd;
  }
  // With zero length the write loop never runs, so even a read-only descriptor yields OK.
  EXPECT_TRUE(WriteToFile(readOnly.get(), "", 0).ok()) << "nothing to write is no failure";
}

// A trailing slash on the directory is not doubled, and an empty directory yields the name alone.
TEST(VServerTest, PathsAreBuiltInsideTheirDirectories) {
  struct Case {
    const char* directory;
    const char* name;
    const char* expected;
  };
  const Case cases[] = {
      {"", "Settings", "Settings"},
      {"/srv/zelmora", "Settings", "/srv/zelmora/Settings"},
      {"/srv/zelmora/", "Settings", "/srv/zelmora/Settings"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(JoinPath(c.directory, c.name), c.expected) << c.directory;
  }
  // The globals are saved and put back at the end; a failing EXPECT_EQ does not leave the test
  // early, so the restore still runs.
  const std::string savedBase = BaseDirectoryName;
  const std::string savedSettings = SettingsDirectoryName;
  BaseDirectoryName = "";
  SettingsDirectoryName = "Settings";
  EXPECT_EQ(SettingsFilePath("Log"), "Settings/Log.settings");
  EXPECT_EQ(PathInBaseDirectory("SystemLogs"), "SystemLogs");
  BaseDirectoryName = "/base";
  EXPECT_EQ(PathInBaseDirectory("SystemLogs"), "/base/SystemLogs");
  BaseDirectoryName = savedBase;
  SettingsDirectoryName = savedSettings;
}

// Codes 0 to 7 come from the fixed table, while 8 and -1 fall through to the platform name. A
// 150-character platform name is cut to its first 99 characters.
TEST(VServerTest, OperatingSystemNames) {
  struct Case {
    int code;
    std::string expected;
  };
  const std::string longName(150, 'L');
  const Case cases[] = {
      {0, "???"}, {1, "MS-Windows NT"}, {3, "Solaris"}, {7, "OSF/1"}, {8, "Linux"}, {-1, "Linux"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(OperatingSystemNameFor(c.code, "Linux"), c.expected) << "code " << c.code;
  }
  EXPECT_EQ(OperatingSystemNameFor(9, longName), longName.substr(0, 99));
}

TEST(VServerTest, GetErrorCodeCopiesOrGivesNone) {
  EXPECT_EQ(GetErrorCode(nullptr), std::nullopt);
  EXPECT_EQ(GetErrorCode("mailbox is locked"), std::optional<std::string>("mailbox is locked"));
}

// With the level at 2, ServerLog(3) is dropped and ServerLog(2) is recorded with source "SYSTEM".
// LogLine at level 5 is still recorded because it does not filter. AbendServer logs at level 0,
// which passes even when the system level is 0, so exactly three lines arrive.
TEST(VServerTest, ServerLogFiltersByTheSystemLevelAndAbendLogsAndSetsTheFlag) {
  VRecordingLog recorder;
  const int savedLevel = theServerLogLevel.load();
  theServerLogLevel = 2;
  ServerLog(3, "too detailed");
  ServerLog(2, "kept %d", 1);
  LogLine("SMTP", nullptr, 5, "filtered by the caller");
  theServerLogLevel = 0;
  ASSERT_FALSE(endFlag.load());
  AbendServer();
  EXPECT_TRUE(endFlag.load());
  endFlag = false;  // the flag is process-wide; leave it as other tests expect it
  theServerLogLevel = savedLevel;

  ASSERT_EQ(recorder.lines.size(), 3u);
  EXPECT_EQ(recorder.lines[0].source, "SYSTEM");
  EXPECT_EQ(recorder.lines[0].format, "kept %d");
  EXPECT_EQ(recorder.lines[1].source, "SMTP");
  EXPECT_EQ(recorder.lines[2].format, "Abnormal termination initiated");
  EXPECT_EQ(recorder.lines[2].level, 0);
}

// POSIX TZ rules give known offsets: for the CET rule, the January instant is standard time
// (+3600) and the July instant daylight time (+7200), and for the EST rule the July instant is -4
// hours.
TEST(VServerTest, LocalTimeDeltaFollowsDaylightSaving) {
  const char* saved = std::getenv("TZ");
  const std::string savedTz = saved != nullptr ? saved : "";
  struct Case {
    const char* tz;
    std::time_t when;
    std::int32_t expected;
  };
  const Case cases[] = {
      {"UTC0", 900496800, 0},
      {"CET-1CEST,M3.5.0,M10.5.0/3", 884858400, 3600},  // 15 January 1998
      {"CET-1CEST,M3.5.0,M10.5.0/3", 900496800, 7200},  // 15 July 1998
      {"EST5EDT,M3.2.0,M11.1.0", 900496800, -4 * 3600},
  };
  for (const Case& c : cases) {
    ::setenv("TZ", c.tz, 1);
    ::tzset();
    EXPECT_EQ(LocalTimeDeltaAt(c.when), c.expected) << c.tz << " at " << c.when;
  }
  if (saved != nullptr) {
    ::setenv("TZ", savedTz.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

// When the hard limit is finite and above 64, the soft limit is first lowered to 64, so that
// GetMaxNumberOfFiles has to raise it back to the hard limit. OpenFilesLimit must then equal that
// limit, clamped to INT_MAX.
TEST(VServerTest, OpenFilesLimitIsRaisedToTheHardLimit) {
  rlimit limits{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limits), 0);
  const rlimit saved = limits;
  if (limits.rlim_max != RLIM_INFINITY && limits.rlim_max > 64) {
    limits.rlim_cur = 64;  // start low, as a shell's default of 1024 would
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limits), 0);
  }
  GetMaxNumberOfFiles();
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limits), 0);
  if (limits.rlim_max != RLIM_INFINITY) {
    EXPECT_EQ(limits.rlim_cur, limits.rlim_max);
    EXPECT_EQ(static_cast<rlim_t>(OpenFilesLimit), std::min<rlim_t>(limits.rlim_cur, INT_MAX));
  }
  EXPECT_GE(limits.rlim_cur, saved.rlim_cur);
}

}  // namespace
