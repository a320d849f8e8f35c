// The log's pages of the "Monitor" realm: the list of log files with the log settings, and
// one log file shown through a filter, sent in pieces as it is read.

#include "web/VLogPages.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>
#include <thread>

#include "core/VConcreteLog.h"
#include "core/VFileDescriptor.h"
#include "core/VFiles.h"
#include "core/VLogView.h"
#include "core/VServer.h"
#include "core/VUtilities_Text.h"
#include "web/VPageRegistries.h"
#include "web/VPrefixCaller.h"
#include "web/VTemplate.h"
#include "web/VWebForms.h"
#include "web/VWebStream.h"

namespace {

// Single-log documents start with this prefix; what follows it is the file's name without ".log",
// and webSettings checks it before it becomes part of a path.
constexpr std::string_view tLogPrefix = "Log/";
// The longest list filter read from the form; the field shows kListFilterSize characters of it.
constexpr std::size_t kListFilterMax = 49;
constexpr int kListFilterSize = 15;
// The longest "DLog" value read for one checked file.
constexpr std::size_t kDeleteNameMax = 99;
// Caps the "DLog" fields one request goes through; reading also stops at the first index that is
// missing.
constexpr int kMaxDeletedPerForm = 1000;
constexpr int kViewFilterSize = 30;
constexpr int kTimeFieldSize = 10;
// The size of each pread and the size a piece aims at: collecting stops once the shown text
// reaches it, so one piece can go past it by what a single block yields.
constexpr std::size_t kBlockSize = 16384;
// The sleep between two looks for new lines while the active file is followed.
constexpr auto kWaitStep = std::chrono::seconds(3);
// A filler after each wait without new lines: the session then gets a turn to end a view
// that has run for its time limit.
constexpr int kWaitStepsBeforeFiller = 1;
// Changing the log settings and deleting log files is changing the server: the right of the
// "Settings" realm ("Master" holds every right). Watching the logs is not enough.
constexpr std::string_view tChangeRight = "ServerSettings";
// Returned as a piece in place of lines when the wait has found nothing new.
constexpr std::string_view tFiller = "<!-->";
// The result line for a "Set" or "Delete" from a login without tChangeRight; the test finds it in
// escaped form.
constexpr std::string_view tNoChangeRight =
    "Only an administrator with the ServerSettings right may change the logs";

// Seconds, matched by index with kSwapNames: 900 is "15 minutes", 86400 is "day".
constexpr std::array<std::int32_t, 8> kSwapValues = {900,   1800,  3600,  7200,
                                                     10800, 21600, 43200, 86400};
constexpr std::array<std::string_view, 8> kSwapNames = {
    "15 minutes", "30 minutes", "1 hour", "2 hours", "3 hours", "6 hours", "12 hours", "day"};
// Seconds, matched by index with kDeleteNames: 259200 = 3 × 86400 is "3 days", and 2678400 = 31
// days is shown as "1 month".
constexpr std::array<std::int32_t, 7> kDeleteValues = {259200,  432000,  604800, 864000,
                                                       1209600, 1814400, 2678400};
constexpr std::array<std::string_view, 7> kDeleteNames = {"3 days",  "5 days",  "1 week", "10 days",
                                                          "2 weeks", "3 weeks", "1 month"};

// "HH:MM:SS", or "*" for none.
std::string TimeOfDayText(std::int32_t seconds) {
  // A filter keeps a negative From or Till for "not set".
  if (seconds < 0) {
    return "*";
  }
  std::array<char, 16> text{};
  // Example: 37230 gives 37230/3600 = 10, 37230/60 % 60 = 20 and 37230 % 60 = 30, so "10:20:30".
  std::snprintf(text.data(), text.size(), "%02d:%02d:%02d", seconds / 3600, seconds / 60 % 60,
                seconds % 60);
  return text.data();
}

std::int32_t LocalSecondsOfDay() {
  // Adding localTimeDelta gives local time. The double modulo keeps the result in 0..86399 even
  // for a negative sum: -10 gives (-10 + 86400) % 86400 = 86390.
  const std::int64_t now = std::time(nullptr) + localTimeDelta.load();
  return static_cast<std::int32_t>(((now % 86400) + 86400) % 86400);
}

// The results of the getters are ignored, so the filter is built from what each variable holds
// afterwards, starting from empty text and level 5. MakeLogViewFilter does the parsing.
VLogViewFilter ReadViewFilter(const VWebStream& stream) {
  std::string text;
  std::string from;
  std::string till;
  std::int32_t level = 5;
  (void)stream.getStringParameter("Filter", text, kLogViewFilterMax + 1);
  (void)stream.getLogParameter(level);
  (void)stream.getStringParameter("From", from, kLogViewTimeMax + 1);
  (void)stream.getStringParameter("Till", till, kLogViewTimeMax + 1);
  return MakeLogViewFilter(text, level, from, till);
}

}  // namespace

// Only keeps the reference; nothing is registered until init().
VLogPages::VLogPages(VConcreteLog& log) : log_(log) {}

// Leaving the registry here means it never keeps a pointer to a destroyed object.
VLogPages::~VLogPages() {
  close();
}

// Does nothing when already registered or when the Monitor registry does not exist. As the test
// shows, "Log" with false matches documents under "Log/" but not "Log" itself, while "LogList" is
// matched whole.
void VLogPages::init() {
  if (registered_ || !WebMonitorProcessors) {
    return;
  }
  WebMonitorProcessors->insertObject(this, "Log", false);
  WebMonitorProcessors->insertObject(this, "LogList", true);
  registered_ = true;
}

// Can be called again after it has run: registered_ is then false and nothing is removed.
void VLogPages::close() {
  if (registered_ && WebMonitorProcessors) {
    WebMonitorProcessors->removeObject(this);
  }
  registered_ = false;
}

// Routes the request. Documents under "Log/" are single-log pages and everything else is the list.
// A non-null continueData marks a follow-up call for the next piece, and only a single-log page
// has pieces.
std::optional<VTemplate> VLogPages::webSettings(bool hasParameters, VWebStream& stream,
                                                std::string_view document,
                                                std::uint32_t* continueData) {
  const bool single = document.starts_with(tLogPrefix);
  std::string_view name = single ? document.substr(tLogPrefix.size()) : std::string_view();
  // The name becomes part of a path: only a plain file name of the logs directory.
  if (single && !IsSafePathComponent(name)) {
    // The test expects "../SystemLogs/…" and ".hidden" to be refused here.
    return std::nullopt;
  }
  if (continueData != nullptr) {
    return single ? logPagePiece(hasParameters, stream, name, *continueData) : std::nullopt;
  }
  return single ? logPageHead(hasParameters, stream, name) : logListPage(hasParameters, stream);
}

// Any action runs before the page is built, so the list and the menus already show the deletions
// and new settings.
std::optional<VTemplate> VLogPages::logListPage(bool hasParameters, VWebStream& stream) {
  std::string filter;
  std::optional<std::string_view> result;
  if (hasParameters) {
    (void)stream.getStringParameter("Filter", filter, kListFilterMax + 1);
    const bool changes =
        stream.getParameterText(0, "Set", 0) || stream.getParameterText(0, "Delete", 0);
    // The right is checked before either action, so a login without it changes neither the
    // settings nor the files.
    if (changes && !stream.loginHasAccess(tChangeRight)) {
      result = tNoChangeRight;
    } else if (stream.getParameterText(0, "Set", 0)) {
      std::int32_t swap = 0;
      std::int32_t keep = 0;
      std::int32_t limit = 0;
      // Checked together: a refused value changes none of the three.
      if (stream.getNumericParameter("SwapInterval", swap, VConcreteLog::kMinSwapInterval,
                                     VConcreteLog::kMaxSwapInterval) &&
          stream.getNumericParameter("DeleteInterval", keep, VConcreteLog::kMinDeleteInterval,
                                     2147483647) &&
          stream.getNumericParameter("SizeLimit", limit, VConcreteLog::kMinSizeLimit, 2147483647) &&
          log_.setSwapInterval(swap) && log_.setDeleteInterval(keep) && log_.setSizeLimit(limit)) {
        // Reached only when all three reads and all three setters have succeeded.
        log_.updateSettings();
        result = UpdatedResultCode;
      } else {
        result = ParameterErrorCode;
      }
    } else if (stream.getParameterText(0, "Delete", 0)) {
      // Reads DLog index 0, 1, 2, … until one is missing, with at most kMaxDeletedPerForm of them.
      for (int i = 0; i < kMaxDeletedPerForm; ++i) {
        std::optional<std::string> dead = stream.getParameterText(kDeleteNameMax, "DLog", i);
        if (!dead) {
          break;
        }
        (void)log_.removeLogFile(*dead);  // the active file is refused there, silently
      }
      // Reported as updated even when removeLogFile refused some of the names.
      result = UpdatedResultCode;
    }
  }
  std::optional<VTemplate> page = stream.loadWebFile("LogList", "html", "Monitor");
  if (!page) {
    return std::nullopt;
  }
  const VTemplate filterField =
      FormHTMLStringField("Filter", filter, false, kListFilterSize, kListFilterMax);
  page->substituteData(&filterField, 'F');
  const VTemplate swapMenu =
      FormHTMLMenu("SwapInterval", kSwapValues, kSwapNames, log_.swapInterval());
  page->substituteData(&swapMenu, 'E');
  const VTemplate deleteMenu =
      FormHTMLMenu("DeleteInterval", kDeleteValues, kDeleteNames, log_.deleteInterval());
  page->substituteData(&deleteMenu, 'D');
  const VTemplate sizeMenu = FormHTMLSizeMenu("SizeLimit", log_.sizeLimit());
  page->substituteData(&sizeMenu, 'S');
  std::int32_t rows = 0;
  // Each row ends in "^U", so the next row is put after it. The empty substitution after the loop
  // removes the last "^U". The size is rounded up to kilobytes: 1 byte and 1024 bytes both give
  // "1K", 1025 gives "2K", and 0 gives "0K".
  for (const VLogFileInfo& file : log_.listLogFiles(filter)) {
    const std::string shownName = EscapeHTML(file.name);
    std::string row = "<TR><TH>";
    // The active file gets a star in place of a check box, so it cannot be marked for deletion.
    row += file.active ? "<B>*</B>"
                       : "<INPUT TYPE=\"checkbox\" NAME=\"DLog\" VALUE=\"" + shownName + "\">";
    row += "</TH><TD><A HREF=\"Log/" + shownName + ".html\">" + shownName + "</A></TD><TD>" +
           std::to_string((file.size + 1023) / 1024) + "K</TD></TR>\r\n^U";
    page->substituteText(row, 'U');
    ++rows;
  }
  page->substituteText("", 'U');
  page->substituteNumber(rows, 'C');
  page->substituteHTMLResultCode(result);
  return page;
}

std::optional<VTemplate> VLogPages::logPageHead(bool hasParameters, VWebStream& stream,
                                                std::string_view name) {
  // Gives no page unless "<name>.log" exists as a regular file; the test checks this with
  // "Log/missing".
  if (!IsRegularFile(JoinPath(log_.directory(), std::string(name) + ".log"))) {
    return std::nullopt;
  }
  const VLogViewFilter filter = hasParameters ? ReadViewFilter(stream) : VLogViewFilter();
  std::optional<VTemplate> page = stream.loadWebFile("Log", "html", "Monitor");
  if (!page) {
    return std::nullopt;
  }
  const VTemplate levelMenu = FormLogMenu(filter.level);
  page->substituteData(&levelMenu, 'L');
  const VTemplate textField = FormHTMLStringField("Filter", filter.text, false, kViewFilterSize,
                                                  static_cast<int>(kLogViewFilterMax));
  page->substituteData(&textField, 'F');
  page->substituteStringWithHTMLEscapes(name, 'A');
  const VTemplate fromField = FormHTMLStringField(
      "From", TimeOfDayText(filter.from), false, kTimeFieldSize, static_cast<int>(kLogViewTimeMax));
  page->substituteData(&fromField, 'B');
  const VTemplate tillField = FormHTMLStringField(
      "Till", TimeOfDayText(filter.till), false, kTimeFieldSize, static_cast<int>(kLogViewTimeMax));
  page->substituteData(&tillField, 'C');
  // Asks the stream to call again with continueData; logPagePiece then sends the file, starting at
  // offset 0.
  stream.setContinue();
  return page;
}

std::optional<VTemplate> VLogPages::logPagePiece(bool hasParameters, VWebStream& stream,
                                                 std::string_view name, std::uint32_t& offset) {
  // The only state carried between pieces is the offset, so the filter and the file are read
  // afresh on every call.
  const VLogViewFilter filter = hasParameters ? ReadViewFilter(stream) : VLogViewFilter();
  const std::string path = JoinPath(log_.directory(), std::string(name) + ".log");
  VFileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) {
    return std::nullopt;
  }
  std::string shown;
  std::string block(kBlockSize, '\0');
  // Each round collects lines. An empty round either ends the page, waits once, or returns the
  // filler.
  for (int waited = 0;;) {
    bool tillPassed = false;
    bool atEnd = false;
    while (shown.size() < kBlockSize && !tillPassed && !atEnd) {
      const ssize_t got = ::pread(file.get(), block.data(), block.size(), offset);
      // End of file and a read error both end this round's collecting.
      if (got <= 0) {
        atEnd = true;
        break;
      }
      const VLogViewSlice slice = FilterLogLines(
          std::string_view(block.data(), static_cast<std::size_t>(got)), filter, shown);
      // The offset moves only by what FilterLogLines consumed, so unconsumed bytes, such as a
      // partial last line, are read again next time.
      offset += static_cast<std::uint32_t>(slice.consumed);
      tillPassed = slice.tillPassed;
      // Only a partial last line left: wait for the writer to finish it.
      atEnd = slice.consumed == 0;
    }
    // Pieces are escaped one by one; the client joins them.
    if (!shown.empty()) {
      return VTemplate(EscapeHTML(shown));
    }
    // The file being written is followed while Till lies ahead; everything else ends here.
    if (tillPassed || filter.till < 0 || !log_.isActiveFile(name) ||
        LocalSecondsOfDay() > filter.till) {
      return std::nullopt;
    }
    // The first empty round sleeps kWaitStep; the second makes waited 2 > 1 and returns the
    // filler. Each call therefore waits at most one step.
    if (++waited > kWaitStepsBeforeFiller) {
      return VTemplate(std::string(tFiller));  // keeps the connection busy
    }
    std::this_thread::sleep_for(kWaitStep);
  }
}
