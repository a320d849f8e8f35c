#include "core/VTrafficHistory.h"

#include <gtest/gtest.h>

namespace {

VMetrics::Totals Totals(std::uint64_t received, std::uint64_t delivered, std::uint64_t refused) {
  VMetrics::Totals totals;
  totals.received = received;
  totals.delivered = delivered;
  totals.refused = refused;
  return totals;
}

VMetrics::Gauges Gauges(std::int64_t queue, std::int64_t smtp) {
  VMetrics::Gauges gauges;
  gauges.queueLength = queue;
  gauges.openSessions[0] = smtp;
  return gauges;
}

constexpr std::int64_t kStart = 1800000000;  // a minute boundary (divisible by 60)

// Samples every few seconds become per-minute increases of the counters and the largest
// gauges of each minute; minutes without samples stay empty.
TEST(VTrafficHistoryTest, SamplesBecomeMinutesOfTheLastHour) {
  VTrafficHistory history;
  history.record(kStart + 5, Totals(100, 90, 1), Gauges(3, 2));
  history.record(kStart + 30, Totals(104, 92, 1), Gauges(7, 1));  // same minute
  history.record(kStart + 65, Totals(110, 100, 4), Gauges(0, 0));
  history.record(kStart + 185, Totals(111, 100, 4), Gauges(1, 5));  // two minutes skipped

  const std::vector<VTrafficHistory::Minute> hour = history.lastHour(kStart + 190);
  ASSERT_EQ(hour.size(), 60u);
  const VTrafficHistory::Minute& first = hour[56];
  EXPECT_EQ(first.minute, kStart / 60);
  EXPECT_TRUE(first.sampled);
  EXPECT_EQ(first.received, 4u);  // counted from the first sample the history saw
  EXPECT_EQ(first.delivered, 2u);
  EXPECT_EQ(first.queueLength, 7);
  EXPECT_EQ(first.sessions[0], 2);
  EXPECT_EQ(hour[57].received, 6u);
  EXPECT_EQ(hour[57].refused, 3u);
  EXPECT_FALSE(hour[58].sampled);
  EXPECT_EQ(hour[58].received, 0u);
  EXPECT_EQ(hour[59].received, 1u);  // since the last sample before the gap
  EXPECT_EQ(hour[59].sessions[0], 5);
  EXPECT_FALSE(hour[0].sampled);
}

TEST(VTrafficHistoryTest, KeepsOnlyTheLastHour) {
  VTrafficHistory history;
  for (int minute = 0; minute < 100; ++minute) {
    history.record(kStart + minute * 60, Totals(static_cast<std::uint64_t>(minute) * 10, 0, 0),
                   Gauges(minute, 0));
  }
  const std::vector<VTrafficHistory::Minute> hour = history.lastHour(kStart + 99 * 60);
  for (const VTrafficHistory::Minute& minute : hour) {
    EXPECT_TRUE(minute.sampled);
    EXPECT_EQ(minute.received, 10u);
  }
  EXPECT_EQ(hour.front().queueLength, 40);
  EXPECT_EQ(hour.back().queueLength, 99);
  // A clock set back does not rewrite the past.
  history.record(kStart, Totals(5000, 0, 0), Gauges(1000, 0));
  EXPECT_EQ(history.lastHour(kStart + 99 * 60).back().queueLength, 99);
}

}  // namespace
