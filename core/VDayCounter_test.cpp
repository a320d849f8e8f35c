#include "core/VDayCounter.h"

#include <gtest/gtest.h>

namespace {

constexpr std::time_t kMidnight = 1'800'057'600;  // a UTC midnight (a multiple of 86400)

TEST(VDayCounterTest, CountsTheCurrentUTCDayOnly) {
  static_assert(kMidnight % 86400 == 0);
  VDayCounter counter;
  EXPECT_EQ(counter.today(kMidnight), 0u);
  counter.add(kMidnight - 2);
  counter.add(kMidnight - 1);
  EXPECT_EQ(counter.today(kMidnight - 1), 2u);
  // Yesterday's count is not today's, before and after the first event of the new day.
  EXPECT_EQ(counter.today(kMidnight), 0u);
  counter.add(kMidnight + 5);
  EXPECT_EQ(counter.today(kMidnight + 86399), 1u);
  EXPECT_EQ(counter.today(kMidnight + 86400), 0u);
}

}  // namespace
