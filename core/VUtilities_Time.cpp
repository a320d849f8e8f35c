/*
 * Reads the current time and converts between GMT seconds and the broken-down dateTimeRecord. Both
 * conversions walk monthToDays, taking the leap or normal row through IsLeapYear. Both count years
 * up from 1970 one at a time, so there is no closed-form calendar arithmetic to keep in step.
 */
#include "core/VUtilities_Time.h"

#include <sys/time.h>

namespace {

constexpr std::uint32_t kSecondsPerDay = 86400;

const std::array<std::int16_t, 13>& MonthTable(int year) {
  return monthToDays[IsLeapYear(year) ? 1 : 0];
}

}  // namespace

std::uint32_t GetGMTTime() {
  std::uint32_t seconds = 0;
  GetExactGMTTime(&seconds, nullptr);
  return seconds;
}

void GetExactGMTTime(std::uint32_t* seconds, std::uint32_t* microseconds) {
  timeval now{};
  gettimeofday(&now, nullptr);
  // tv_sec is narrowed to 32 bits, to fit the unsigned GMT-seconds type used throughout.
  if (seconds != nullptr) {
    *seconds = static_cast<std::uint32_t>(now.tv_sec);
  }
  if (microseconds != nullptr) {
    *microseconds = static_cast<std::uint32_t>(now.tv_usec);
  }
}

bool IsLeapYear(int year) {
  return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

void DateToRec(std::uint32_t gmtSeconds, dateTimeRecord& record) {
  const std::uint32_t secondOfDay = gmtSeconds % kSecondsPerDay;
  std::uint32_t days = gmtSeconds / kSecondsPerDay;
  record.second = static_cast<std::int16_t>(secondOfDay % 60);
  record.minute = static_cast<std::int16_t>(secondOfDay / 60 % 60);
  record.hour = static_cast<std::int16_t>(secondOfDay / 3600);
  record.weekday = static_cast<std::int16_t>((days + 4) % 7);  // 1 January 1970 was a Thursday

  int year = 1970;
  // Subtracts whole year lengths (entry 12 of the row) until days falls inside year. What remains
  // in days is the day of that year.
  while (days >= static_cast<std::uint32_t>(MonthTable(year)[12])) {
    days -= static_cast<std::uint32_t>(MonthTable(year)[12]);
    ++year;
  }
  const auto& table = MonthTable(year);
  int month = 0;
  // Picks the last month whose start is at or below days. Capping at 11 means December needs no
  // upper check. Day 59 gives month 1, day 28 (29 February) in a leap year, where March starts at
  // 60. In a normal year, where March starts at 59, it gives month 2, day 0 (1 March).
  while (month < 11 &&
         days >= static_cast<std::uint32_t>(table[static_cast<std::size_t>(month) + 1])) {
    ++month;
  }
  record.year = static_cast<std::int16_t>(year);
  record.dayOfYear = static_cast<std::int16_t>(days);
  record.month = static_cast<std::int16_t>(month);
  record.day = static_cast<std::int16_t>(
      days - static_cast<std::uint32_t>(table[static_cast<std::size_t>(month)]));
}

bool RecToDate(const dateTimeRecord& record, std::uint32_t& gmtSeconds) {
  // Every field is range-checked before any arithmetic, so a rejected record never touches
  // gmtSeconds. The day's upper bound depends on the month and the leap year, so it is checked
  // next.
  if (record.year < 1970 || record.year > 2069 || record.month < 0 || record.month > 11 ||
      record.hour < 0 || record.hour > 23 || record.minute < 0 || record.minute > 59 ||
      record.second < 0 || record.second > 59 || record.day < 0) {
    return false;
  }
  const auto& table = MonthTable(record.year);
  const auto month = static_cast<std::size_t>(record.month);
  if (record.day >= table[month + 1] - table[month]) {
    return false;
  }
  std::uint32_t days = 0;
  for (int year = 1970; year < record.year; ++year) {
    days += static_cast<std::uint32_t>(MonthTable(year)[12]);
  }
  days += static_cast<std::uint32_t>(table[month] + record.day);
  // The latest accepted record, at the end of 2069, lies within 36525 days of 1970, about 3.16e9
  // seconds, so the 32-bit sum does not wrap.
  gmtSeconds = days * kSecondsPerDay + static_cast<std::uint32_t>(record.hour) * 3600u +
               static_cast<std::uint32_t>(record.minute) * 60u +
               static_cast<std::uint32_t>(record.second);
  return true;
}
