/*
 * Selects log lines for display. MakeLogViewFilter turns user text into a VLogViewFilter with a
 * time window, and FilterLogLines then appends the matching CR LF-terminated lines of a block to
 * an output string. FilterLogLines reports how many bytes it consumed and whether the window's end
 * was passed, which lets the caller resume at the first unread line. The columns it reads match
 * the layout FormatLogLine writes.
 */
#include "core/VLogView.h"

#include <algorithm>

#include "core/VUtilities_Number.h"

namespace {

constexpr std::int32_t kLastSecondOfDay = 86399;
constexpr std::int32_t kSecondsPerDay = 86400;
// A line shorter than this has no room for time, level and text: it is always shown.
constexpr std::size_t kShortLine = 14;
constexpr std::size_t kLevelColumn = 12;
constexpr std::size_t kTextColumn = 14;

char LowerAscii(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool ContainsIgnoringCase(std::string_view text, std::string_view part) {
  return part.empty() ||
         std::search(text.begin(), text.end(), part.begin(), part.end(),
                     [](char a, char b) { return LowerAscii(a) == LowerAscii(b); }) != text.end();
}

// The "HH:MM:SS" at the start of a log line, as seconds.
std::int32_t LineTime(std::string_view line) {
  // A line whose first eight bytes do not parse counts as time 0, so any "from" filter above 0
  // hides it.
  return ParseLogViewTime(line.substr(0, 8)).value_or(0);
}

}  // namespace

std::optional<std::int32_t> ParseLogViewTime(std::string_view text) {
  text = text.substr(0, std::min(text.size(), kLogViewTimeMax));
  // Empty text, or text starting with "*", means no time. MakeLogViewFilter reads that as 0 for
  // "from" and as no limit for "till".
  if (text.empty() || text.front() == '*') {
    return std::nullopt;
  }
  // The hour is reduced modulo 100, and the minutes and seconds modulo 60, so every value fits in
  // int32.
  std::int64_t seconds = ReadNumberFromString(text) % 100 * 3600;
  if (!text.empty() && text.front() == ':') {
    text.remove_prefix(1);
    seconds += ReadNumberFromString(text) % 60 * 60;
    if (!text.empty() && text.front() == ':') {
      text.remove_prefix(1);
      seconds += ReadNumberFromString(text) % 60;
    }
  }
  return static_cast<std::int32_t>(seconds);
}

VLogViewFilter MakeLogViewFilter(std::string_view text, int level, std::string_view from,
                                 std::string_view till) {
  VLogViewFilter filter;
  filter.text = std::string(text.substr(0, std::min(text.size(), kLogViewFilterMax)));
  filter.level = level;
  filter.from = std::clamp(ParseLogViewTime(from).value_or(0), 0, kLastSecondOfDay);
  const std::optional<std::int32_t> tillTime = ParseLogViewTime(till);
  // A till value of -1 means no upper bound. Otherwise till is raised to at least from, so from
  // 10:00 with till 9:00 gives till 36000, which equals from.
  filter.till = tillTime ? std::clamp(*tillTime, filter.from, kSecondsPerDay) : -1;
  return filter;
}

VLogViewSlice FilterLogLines(std::string_view block, const VLogViewFilter& filter,
                             std::string& out) {
  VLogViewSlice slice;
  // A final part without CR LF is left unconsumed, so the caller can send it again with more data.
  for (std::size_t end = block.find("\r\n", slice.consumed); end != std::string_view::npos;
       end = block.find("\r\n", slice.consumed)) {
    const std::string_view line = block.substr(slice.consumed, end - slice.consumed);
    const std::string_view withEnd = block.substr(slice.consumed, end + 2 - slice.consumed);
    slice.consumed = end + 2;
    if (line.size() < kShortLine) {
      out += withEnd;
      continue;
    }
    const std::int32_t time = LineTime(line);
    if (filter.from > 0 && time < filter.from) {
      continue;
    }
    if (filter.till >= 0 && time > filter.till) {
      slice.tillPassed = true;
      // The line after the window stays unread, so resuming at consumed starts with it.
      slice.consumed -= withEnd.size();  // the line stays unread
      return slice;
    }
    // Column 12 holds the level digit, and the text search starts at column 14, so it covers the
    // source, the line name and the message, ignoring ASCII case.
    if (line[kLevelColumn] - '0' <= filter.level &&
        ContainsIgnoringCase(line.substr(kTextColumn), filter.text)) {
      out += withEnd;
    }
  }
  return slice;
}
