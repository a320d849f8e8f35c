/*
 * Tests the saturating decimal reader, including the view it leaves behind, and checks the bounded
 * appenders against their byte limits.
 */
#include "core/VUtilities_Number.h"

#include <limits>

#include <gtest/gtest.h>

namespace {

TEST(VUtilitiesNumberTest, ReadNumberFromStringStopsAfterTheDigits) {
  struct Case {
    const char* text;
    std::int64_t value;
    const char* rest;
  };
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  // A sign is consumed even when no digits follow it, so "- 5" gives 0 and leaves " 5". The last
  // four cases cross the 64-bit range and must pin at its ends.
  const Case cases[] = {
      {"  -12ab", -12, "ab"},
      {"+", 0, ""},
      {"-", 0, ""},
      {"", 0, ""},
      {"abc", 0, "abc"},
      {"  +7 8", 7, " 8"},
      {"\t5", 0, "\t5"},  // only the blank character is skipped
      {"007", 7, ""},
      {"- 5", 0, " 5"},
      {"2147483648", 2147483648LL, ""},
      {"9223372036854775807", kMax, ""},
      {"9223372036854775808", kMax, ""},
      {"-9223372036854775808", kMin, ""},
      {"-99999999999999999999999x", kMin, "x"},
      {"99999999999999999999999", kMax, ""},
  };
  for (const Case& c : cases) {
    std::string_view text = c.text;
    EXPECT_EQ(ReadNumberFromString(text), c.value) << c.text;
    EXPECT_EQ(text, c.rest) << c.text;
    EXPECT_EQ(StringToNum(c.text), c.value) << c.text;
  }
}

TEST(VUtilitiesNumberTest, NumbersAndTextsIntoBoundedBuffers) {
  EXPECT_EQ(NumToString(0), "0");
  EXPECT_EQ(NumToString(-2147483648LL), "-2147483648");
  EXPECT_EQ(NumToString(123), "123");

  std::string out;
  PutStringIntoBuffer(out, "abc", 5);
  // With "abc" already held and a limit of 5, only two bytes fit, so the number is cut to "42".
  // The next two appends find the string full and change nothing.
  PutNumberIntoBuffer(out, 4294967295u, 5);
  EXPECT_EQ(out, "abc42");
  PutSymbolIntoBuffer(out, 'x', 5);
  PutStringIntoBuffer(out, "more", 5);
  EXPECT_EQ(out, "abc42");
  PutSymbolIntoBuffer(out, 'x', 6);
  EXPECT_EQ(out, "abc42x");

  struct FixedCase {
    std::uint32_t value;
    std::size_t width;
    const char* text;
  };
  const FixedCase fixed[] = {
      {1998, 2, "98"}, {7, 3, "007"},   {0, 2, "00"}, {4294967295u, 10, "4294967295"},
      {5, 0, ""},      {12, 4, "0012"},
  };
  for (const FixedCase& c : fixed) {
    // The buffer starts with "<" to show that the digits are appended after existing content, not
    // written over it.
    std::string buffer = "<";
    PutFixedNumberIntoBuffer(buffer, c.value, c.width);
    EXPECT_EQ(buffer, std::string("<") + c.text) << c.value << " width " << c.width;
  }
}

}  // namespace
