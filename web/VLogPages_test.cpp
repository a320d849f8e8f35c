/*
 * Tests VLogPages against a real VConcreteLog in a temporary base whose clock is fixed, which
 * makes "1998-07-15" the active file. VPageStream stands in for a session, with a fixed query
 * string, tiny templates and a switchable "ServerSettings" right. ReadLogPage drives a single-log
 * page the way the server does: a head call first, then piece calls with an offset until one gives
 * no page. The tests cover registration, filtering and escaping, refused names, deletion under the
 * right, and a refused settings form.
 */
#include "web/VLogPages.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/VConcreteLog.h"
#include "core/VServer.h"
#include "tests/support/VTempBase.h"
#include "web/VHTTPRequest.h"
#include "web/VPageRegistries.h"
#include "web/VPrefixCaller.h"
#include "web/VWebStream.h"

namespace {

// How long flush may wait for the log to write out a line.
constexpr auto kPatience = std::chrono::milliseconds(20000);
constexpr std::int64_t kJuly15At10 = 900496800;  // 1998-07-15 10:00:00 GMT

template <typename... Args>
void Log(VConcreteLog& log, int level, std::string_view format, const Args&... args) {
  const std::array<VLogArg, sizeof...(Args)> argv{VLogArg(args)...};
  log.log(nullptr, nullptr, level, format, argv);
}

// A log in a temporary base whose clock stands at 1998-07-15 10:00 GMT.
class VLogPagesTest : public testing::Test {
 protected:
  // A zero time zone offset makes local time equal GMT, so the active file is named after the
  // fixed clock's day.
  std::unique_ptr<VConcreteLog> makeLog() {
    VLogSetup setup;
    setup.directory = base_.file("SystemLogs");
    setup.settingsPath = base_.file("Log.settings");
    setup.clock = [] { return VLogStamp{kJuly15At10, 0}; };
    setup.timeZoneOffset = [](std::int64_t) { return 0; };
    return VConcreteLog::Create(std::move(setup));
  }
  // Names (without extension) of the files in the logs directory, sorted.
  std::vector<std::string> logFiles() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(base_.file("SystemLogs"))) {
      names.push_back(entry.path().stem().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  VTempBase base_;
};

TEST_F(VLogPagesTest, RegistersItsPagesInTheMonitorRealmUntilClosed) {
  CreatePageRegistries();
  auto log = makeLog();
  VLogPages pages(*log);
  pages.init();
  EXPECT_EQ(WebMonitorProcessors->findObjectForString("LogList"), &pages);
  EXPECT_EQ(WebMonitorProcessors->findObjectForString("Log/1998-07-15"), &pages);
  // "Log" alone names no page; only documents under "Log/" do.
  EXPECT_EQ(WebMonitorProcessors->findObjectForString("Log"), nullptr);
  pages.close();
  // close() removes both entries.
  EXPECT_EQ(WebMonitorProcessors->nCallers(), 0);
  log->close();
  ReleasePageRegistries();
}

// A session for the log's pages: the form is a fixed query string, the page files are tiny
// templates holding only the codes; the login holds "ServerSettings" unless told otherwise.
class VPageStream : public VWebStream {
 public:
  explicit VPageStream(std::string query, bool serverSettings = true)
      : query_(std::move(query)), serverSettings_(serverSettings) {}
  void setContinue() override { continued = true; }
  bool loginHasAccess(std::string_view code) const override {
    return serverSettings_ && code == "ServerSettings";
  }
  std::optional<std::string> getParameterText(std::size_t size, std::string_view key,
                                              int index) const override {
    return QueryField(query_, key, index, size);
  }
  // The list template puts result, count and rows between bars. The log template holds the name
  // and the filter field, so the head ends after the second bar.
  std::optional<VTemplate> loadWebFile(std::string_view name, std::optional<std::string_view>,
                                       std::optional<std::string_view>) override {
    if (name == "LogList") {
      return VTemplate("^M|^C|^U");
    }
    return VTemplate("^A|^F|");
  }
  bool continued = false;

 private:
  std::string query_;
  bool serverSettings_;
};

// The whole single-log page: the head, then every piece until the producer says done.
std::string ReadLogPage(VConcreteLog& concreteLog, std::string_view document,
                        const std::string& query) {
  VLogPages log(concreteLog);
  VPageStream stream(query);
  // hasParameters is true only for a non-empty query, as a session would pass it.
  std::optional<VTemplate> page = log.webSettings(!query.empty(), stream, document, nullptr);
  if (!page) {
    return "(none)";
  }
  EXPECT_TRUE(stream.continued);
  std::string text = page->bytes();
  std::uint32_t offset = 0;
  // The viewed file is not the active one, so a piece call gives no page at end of file; 100
  // pieces is only a bound that turns a page that never ends into a failure.
  for (int pieces = 0; pieces < 100; ++pieces) {
    std::optional<VTemplate> next = log.webSettings(!query.empty(), stream, document, &offset);
    if (!next) {
      return text;
    }
    text += next->bytes();
  }
  ADD_FAILURE() << "the page never ended";
  return text;
}

TEST_F(VLogPagesTest, LogPageShowsTheFilteredFileEscapedAndEnds) {
  auto log = makeLog();
  // Writing a line creates the active 1998-07-15 file, so the viewed 1998-07-01 ends at end of
  // file and is not followed.
  Log(*log, 1, "current");
  ASSERT_TRUE(log->flush(kPatience));
  base_.write("SystemLogs/1998-07-01.log",
              "08:00:00.00 1 SMTP early <b>\"^0\r\n"
              "09:00:00.00 5 SMTP chatty\r\n"
              "10:00:00.00 2 POP later\r\n"
              "short\r\n"
              "11:00:00.00 1 SMTP last\r\n");
  // In the expected text, blanks show as "&#32;" and "^" as "&#94;". "Log=2" drops only the level
  // 5 line. The third case keeps the 09:00 SMTP line: 08:00 lies before From, the POP line fails
  // the filter, and 11:00 passes Till, which stops reading.
  struct Case {
    const char* query;
    const char* shown;  // what follows the head
  } const cases[] = {
      {"",
       "08:00:00.00&#32;1&#32;SMTP&#32;early&#32;&lt;b&gt;&quot;&#94;0\r\n"
       "09:00:00.00&#32;5&#32;SMTP&#32;chatty\r\n10:00:00.00&#32;2&#32;POP&#32;later\r\n"
       "short\r\n11:00:00.00&#32;1&#32;SMTP&#32;last\r\n"},
      {"Log=2",
       "08:00:00.00&#32;1&#32;SMTP&#32;early&#32;&lt;b&gt;&quot;&#94;0\r\n"
       "10:00:00.00&#32;2&#32;POP&#32;later\r\nshort\r\n"
       "11:00:00.00&#32;1&#32;SMTP&#32;last\r\n"},
      // A line too short to carry a time and a level is always shown.
      {"Filter=smtp&From=8:30&Till=10:30", "09:00:00.00&#32;5&#32;SMTP&#32;chatty\r\nshort\r\n"},
      {"Filter=nothing", "short\r\n"},
  };
  for (const Case& c : cases) {
    const std::string page = ReadLogPage(*log, "Log/1998-07-01", c.query);
    // The head ends after the second '|' of the "^A|^F|" template.
    const std::size_t head = page.find('|', page.find('|') + 1) + 1;
    EXPECT_EQ(page.substr(0, head).find("1998-07-01"), 0u) << page;
    EXPECT_EQ(page.substr(head), c.shown) << "query: " << c.query;
  }
  for (const char* document : {"Log/../SystemLogs/1998-07-01", "Log/missing", "Log/.hidden"}) {
    EXPECT_EQ(ReadLogPage(*log, document, ""), "(none)") << document;
  }
  log->close();
}

TEST_F(VLogPagesTest, ListPageDeletesMarkedFilesButNeverTheActiveOne) {
  auto log = makeLog();
  VLogPages pages(*log);
  Log(*log, 1, "current");
  ASSERT_TRUE(log->flush(kPatience));
  base_.write("SystemLogs/1998-07-01.log", "x\r\n");
  base_.write("SystemLogs/1998-07-02.log", "x\r\n");
  // The form marks the active file, an old file and a name that climbs out of the logs directory;
  // only the old file may go.
  const std::string deleteForm = "Delete=1&DLog=1998-07-15&DLog=1998-07-01&DLog=..%2FLog";
  // Watching the logs is not changing them: a login without "ServerSettings" deletes nothing.
  VPageStream monitor(deleteForm, false);
  std::optional<VTemplate> page = pages.webSettings(true, monitor, "LogList", nullptr);
  ASSERT_TRUE(page);
  // The refusal text comes through result-code escaping, so its blanks show as "&#32;".
  EXPECT_NE(page->bytes().find("ServerSettings&#32;right"), std::string::npos) << page->bytes();
  EXPECT_EQ(logFiles(), (std::vector<std::string>{"1998-07-01", "1998-07-02", "1998-07-15"}));
  VPageStream stream(deleteForm);
  page = pages.webSettings(true, stream, "LogList", nullptr);
  ASSERT_TRUE(page);
  EXPECT_EQ(logFiles(), (std::vector<std::string>{"1998-07-02", "1998-07-15"}));
  // Two rows: a check box for the old file, the star for the active one.
  EXPECT_NE(page->bytes().find("|2|"), std::string::npos) << page->bytes();
  EXPECT_NE(page->bytes().find("VALUE=\"1998-07-02\""), std::string::npos);
  EXPECT_NE(page->bytes().find("<B>*</B>"), std::string::npos);
  // DeleteInterval 5 and SizeLimit -1 are below their minimums, so the form is refused with a
  // result holding "Illegal".
  VPageStream refused("Set=1&SwapInterval=3600&DeleteInterval=5&SizeLimit=-1");
  page = pages.webSettings(true, refused, "LogList", nullptr);
  EXPECT_NE(page->bytes().find("Illegal"), std::string::npos);
  EXPECT_EQ(log->swapInterval(), 86400) << "a refused form changes none of the three";
  log->close();
}

}  // namespace
