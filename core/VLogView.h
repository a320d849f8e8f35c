#pragma once
// The filtered view of one log file shown on the Monitor realm's single-log page: which lines
// of a block of the file are shown. Pure functions; the page reads the file in blocks and
// hands each block here.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

inline constexpr std::size_t kLogViewFilterMax = 99;  // characters of the filter text kept
inline constexpr std::size_t kLogViewTimeMax = 19;    // characters of a From/Till text read

struct VLogViewFilter {
  std::string text;        // shown lines contain it (ASCII case ignored); empty: all
  int level = 5;           // shown lines have at most this level
  std::int32_t from = 0;   // seconds of the day; earlier lines are skipped
  std::int32_t till = -1;  // seconds of the day; the first later line ends the view; -1: none
};

// "H[:M[:S]]" as seconds of the day, each number taken modulo 100, 60 and 60; none for an
// empty text or one starting with "*".
std::optional<std::int32_t> ParseLogViewTime(std::string_view text);

// The filter record of the page's fields: From limited to 0..86399 (none: 0), Till when given
// to From..86400 (none: -1).
VLogViewFilter MakeLogViewFilter(std::string_view text, int level, std::string_view from,
                                 std::string_view till);

struct VLogViewSlice {
  std::size_t consumed = 0;  // bytes of complete lines looked at; a partial last line is left
  bool tillPassed = false;   // a line after Till was met: the view ends
};

// Appends the shown complete lines (with their CR LF) of `block` to `out`.
VLogViewSlice FilterLogLines(std::string_view block, const VLogViewFilter& filter,
                             std::string& out);
