#include "mailauth/VDailyRound.h"

#include <gtest/gtest.h>

namespace {

constexpr std::int64_t kDay = 24 * 3600;
constexpr std::int64_t kMidnight = 1765584000;  // 2025-12-13T00:00:00Z
constexpr int kDelay = 300;

TEST(VDailyRound, RunsAfterEachMidnightPlusItsDelay) {
  struct Case {
    std::int64_t now;
    std::int64_t next;
  } cases[] = {
      {kMidnight - 1, kMidnight + kDelay},              // just before midnight
      {kMidnight + 120, kMidnight + kDelay},            // started inside the delay: today's round
      {kMidnight + kDelay, kMidnight + kDay + kDelay},  // the round's own second: the next day
      {kMidnight + kDelay + 1, kMidnight + kDay + kDelay},
      {kMidnight + kDay - 1, kMidnight + kDay + kDelay},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(VDailyRound::NextRound(c.now, kDelay), c.next) << c.now;
  }
}

TEST(VDailyRound, StopsWithoutARound) {
  int rounds = 0;
  VDailyRound round("test", kDelay, [&rounds]() -> VResult<std::string> {
    ++rounds;
    return std::string();
  });
  round.start();
  round.stop();
  round.stop();  // twice is harmless
  EXPECT_EQ(rounds, 0);
}

}  // namespace
