/*
 * Tests the GMT conversions. It checks the leap-year rules and the breakdown of time 0. DateToRec
 * must agree with the C library's gmtime_r over a spread of 32-bit times. It also checks
 * RecToDate's round trip, its refusal of out-of-range fields and the shape of the month tables.
 */
#include "core/VUtilities_Time.h"

#include <time.h>

#include <gtest/gtest.h>

namespace {

dateTimeRecord Record(int year, int month, int day, int hour, int minute, int second) {
  // Only the six fields that RecToDate reads are set. weekday and dayOfYear stay 0, which
  // RecToDate ignores and DateToRec overwrites.
  dateTimeRecord record;
  record.year = static_cast<std::int16_t>(year);
  record.month = static_cast<std::int16_t>(month);
  record.day = static_cast<std::int16_t>(day);
  record.hour = static_cast<std::int16_t>(hour);
  record.minute = static_cast<std::int16_t>(minute);
  record.second = static_cast<std::int16_t>(second);
  return record;
}

TEST(VUtilitiesTimeTest, LeapYears) {
  EXPECT_TRUE(IsLeapYear(2000));
  EXPECT_TRUE(IsLeapYear(2024));
  EXPECT_FALSE(IsLeapYear(1900));
  EXPECT_FALSE(IsLeapYear(2100));
  EXPECT_FALSE(IsLeapYear(2023));
}

TEST(VUtilitiesTimeTest, DateToRecStartsOnAThursday) {
  dateTimeRecord record;
  // Time 0 must break down to midnight on 1 January 1970. Every counter is 0 except weekday, which
  // is 4 because 0 stands for Sunday.
  DateToRec(0, record);
  dateTimeRecord expected = Record(1970, 0, 0, 0, 0, 0);
  expected.weekday = 4;
  EXPECT_EQ(record, expected);
}

// The C library's gmtime_r breaks GMT seconds down independently; it must agree everywhere,
// including leap days, year ends and the last second a 32-bit time holds.
TEST(VUtilitiesTimeTest, DateToRecAgreesWithTheCLibrary) {
  std::vector<std::uint32_t> samples = {
      0u, 59u, 86399u, 951782400u, 951868799u, 978307199u, 1709164800u, 4102444800u, 4294967295u};
  // Steps of 7654321 seconds add about 550 samples spread across the 32-bit range. They land on
  // varied dates and times of day.
  for (std::uint32_t t = 0; t < 4200000000u; t += 7654321u) {
    samples.push_back(t);
  }
  for (const std::uint32_t seconds : samples) {
    dateTimeRecord record;
    DateToRec(seconds, record);
    const time_t asTime = static_cast<time_t>(seconds);
    tm broken{};
    ASSERT_NE(gmtime_r(&asTime, &broken), nullptr);
    EXPECT_EQ(record.year, broken.tm_year + 1900) << seconds;
    EXPECT_EQ(record.month, broken.tm_mon) << seconds;
    // tm_mday counts from 1, but the record's day counts from 0.
    EXPECT_EQ(record.day, broken.tm_mday - 1) << seconds;
    EXPECT_EQ(record.hour, broken.tm_hour) << seconds;
    EXPECT_EQ(record.minute, broken.tm_min) << seconds;
    EXPECT_EQ(record.second, broken.tm_sec) << seconds;
    EXPECT_EQ(record.weekday, broken.tm_wday) << seconds;
    EXPECT_EQ(record.dayOfYear, broken.tm_yday) << seconds;

    std::uint32_t back = 0;
    // RecToDate accepts years only up to 2069, so later samples must be refused instead of
    // round-tripped.
    if (record.year <= 2069) {
      EXPECT_TRUE(RecToDate(record, back)) << seconds;
      EXPECT_EQ(back, seconds);
    } else {
      EXPECT_FALSE(RecToDate(record, back)) << seconds;
    }
  }
}

TEST(VUtilitiesTimeTest, RecToDateRejectsInvalidRecords) {
  struct Case {
    const char* name;
    dateTimeRecord record;
    bool valid;
  };
  const Case cases[] = {
      {"29 February 2001", Record(2001, 1, 28, 0, 0, 0), false},
      {"29 February 2000", Record(2000, 1, 28, 0, 0, 0), true},
      {"31 December 2069", Record(2069, 11, 30, 23, 59, 59), true},
      {"year 2070", Record(2070, 0, 0, 0, 0, 0), false},
      {"year 1969", Record(1969, 11, 30, 0, 0, 0), false},
      {"month 12", Record(2000, 12, 0, 0, 0, 0), false},
      {"month -1", Record(2000, -1, 0, 0, 0, 0), false},
      {"31 April", Record(2000, 3, 30, 0, 0, 0), false},
      {"day -1", Record(2000, 0, -1, 0, 0, 0), false},
      {"hour 24", Record(2000, 0, 0, 24, 0, 0), false},
      {"minute 60", Record(2000, 0, 0, 0, 60, 0), false},
      {"second 60", Record(2000, 0, 0, 0, 0, 60), false},
      {"negative second", Record(2000, 0, 0, 0, 0, -1), false},
  };
  for (const Case& c : cases) {
    // 12345 is a sentinel, because a refused record must leave the output exactly as it was.
    std::uint32_t seconds = 12345;
    EXPECT_EQ(RecToDate(c.record, seconds), c.valid) << c.name;
    if (!c.valid) {
      EXPECT_EQ(seconds, 12345u) << c.name;
    }
  }
  std::uint32_t seconds = 0;
  ASSERT_TRUE(RecToDate(Record(2000, 1, 28, 12, 30, 15), seconds));
  EXPECT_EQ(seconds, 951827415u);  // 2000-02-29 12:30:15 GMT
}

TEST(VUtilitiesTimeTest, MonthTablesEndWithTheYearLength) {
  // Consecutive entries differ by one month's length, so each difference must lie between 28 and
  // 31. Entry 12 must equal the year's length.
  for (std::size_t leap = 0; leap < 2; ++leap) {
    EXPECT_EQ(monthToDays[leap][12], leap ? 366 : 365);
    for (std::size_t month = 0; month < 12; ++month) {
      const int length = monthToDays[leap][month + 1] - monthToDays[leap][month];
      EXPECT_GE(length, 28);
      EXPECT_LE(length, 31);
    }
  }
}

}  // namespace
