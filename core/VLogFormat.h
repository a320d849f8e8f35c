#pragma once
// Pure pieces of the log: the line layout with its format directives, and log file names.
// No files, locks or clocks here: the caller passes the times in.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/VLog.h"

// Formatting stops once a line holds this many bytes; CR LF always follows.
inline constexpr std::size_t kLogLineLimit = 200;
inline constexpr std::size_t kLogLineBufferSize = kLogLineLimit + 3;
using VLogLineBuffer = std::array<char, kLogLineBufferSize>;

// Writes one log line into `out` and returns its length (at most kLogLineLimit + 2):
//   "HH:MM:SS.hh L SOURCE(lineName) message" CR LF
// `secondsIntoDay` counts from the start of the log day (24 and more hours are reduced by 24
// once). `source` null means "SYSTEM"; `lineName` null means none. Every byte, in the prefix
// and in the message, is written only while the line holds fewer than kLogLineLimit bytes.
std::size_t FormatLogLine(VLogLineBuffer& out, std::int64_t secondsIntoDay, int hundredths,
                          const char* source, const char* lineName, int level,
                          std::string_view format, std::span<const VLogArg> args);

// The name (without extension) of a log file starting at `gmtSeconds`, in local time given by
// `timeDelta` (seconds east of GMT): "YYYY-MM-DD", or "YYYY-MM-DD_HH:MM" when `withTime`.
std::string FormatLogFileName(std::int64_t gmtSeconds, std::int32_t timeDelta, bool withTime);

// The local start time of a log file name (without extension), as seconds since 1970 of the
// local calendar, or nullopt when the name is not a log file name: year "-" month "-" day,
// optionally "_" hour ":" minute, numbers of any length with optional leading blanks, a real
// date in the years 1970 to 2069, hour below 24 and minute below 60.
std::optional<std::int64_t> ParseLogFileName(std::string_view name);
