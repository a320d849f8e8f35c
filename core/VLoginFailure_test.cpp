#include "core/VLoginFailure.h"

#include <atomic>
#include <chrono>

#include <gtest/gtest.h>

namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

milliseconds Elapsed(Clock::time_point since) {
  return std::chrono::duration_cast<milliseconds>(Clock::now() - since);
}

bool Never() {
  return false;
}

TEST(VLoginFailureTest, TheWaitEndsADelayAfterTheAttemptBegan) {
  const Clock::time_point start = Clock::now();
  VLoginFailure::WaitUntilDue(start, milliseconds(120), Never);
  EXPECT_GE(Elapsed(start), milliseconds(120));

  // Time the check already took counts: an attempt that began long ago is answered at once.
  const Clock::time_point late = Clock::now();
  VLoginFailure::WaitUntilDue(late - milliseconds(5000), milliseconds(2000), Never);
  EXPECT_LT(Elapsed(late), milliseconds(1000));

  // Part of the delay spent already: only the rest is waited.
  const Clock::time_point partly = Clock::now();
  VLoginFailure::WaitUntilDue(partly - milliseconds(60), milliseconds(150), Never);
  EXPECT_GE(Elapsed(partly), milliseconds(90));
}

TEST(VLoginFailureTest, AStopRequestEndsTheWait) {
  std::atomic<int> asked{0};
  const Clock::time_point start = Clock::now();
  // A minute-long delay, stopped at the third look.
  VLoginFailure::WaitUntilDue(start, milliseconds(60000), [&asked] { return ++asked >= 3; });
  EXPECT_EQ(asked.load(), 3);
  EXPECT_LT(Elapsed(start), milliseconds(10000));
}

TEST(VLoginFailureTest, TheDelayIsNeverNegative) {
  const milliseconds saved = VLoginFailure::Delay();
  VLoginFailure::SetDelay(milliseconds(250));
  EXPECT_EQ(VLoginFailure::Delay(), milliseconds(250));
  VLoginFailure::SetDelay(milliseconds(-5));
  EXPECT_EQ(VLoginFailure::Delay(), milliseconds(0));
  VLoginFailure::SetDelay(saved);
}

}  // namespace
