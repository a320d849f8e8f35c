#pragma once
// GMT times: unsigned 32-bit seconds since 1 January 1970 ("GMT seconds"), and their
// broken-down form. Local time is GMT plus localTimeDelta, added by the caller.

#include <array>
#include <cstdint>

// All fields counted as the server's formats count them: day of month and month from 0.
struct dateTimeRecord {
  std::int16_t day = 0;    // 0 = the first
  std::int16_t month = 0;  // 0 = January
  std::int16_t year = 0;   // four digits
  std::int16_t second = 0;
  std::int16_t minute = 0;
  std::int16_t hour = 0;
  std::int16_t weekday = 0;    // 0 = Sunday
  std::int16_t dayOfYear = 0;  // 0 = 1 January
  bool operator==(const dateTimeRecord&) const = default;
};

// Days before each month, and as 13th entry the year's length: [0] normal, [1] leap year.
inline constexpr std::array<std::array<std::int16_t, 13>, 2> monthToDays = {{
    {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365},
    {0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335, 366},
}};

std::uint32_t GetGMTTime();
// The current time with microseconds; either out pointer may be null.
void GetExactGMTTime(std::uint32_t* seconds, std::uint32_t* microseconds);

bool IsLeapYear(int year);
// Breaks GMT seconds down (as GMT).
void DateToRec(std::uint32_t gmtSeconds, dateTimeRecord& record);
// True when the record is a valid date and time in the years 1970 to 2069; `gmtSeconds` is
// then set. `weekday` and `dayOfYear` are ignored. On false `gmtSeconds` is left unchanged.
bool RecToDate(const dateTimeRecord& record, std::uint32_t& gmtSeconds);
