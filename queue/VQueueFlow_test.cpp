#include "queue/VQueueFlow.h"

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "core/VSettings.h"

namespace {

using std::chrono::milliseconds;

// Tests VQueueFlow's size limit, token bucket, waking of a waiting session, and all-or-nothing
// settings. Only the settings test uses the process-wide Shared instance, and it restores the
// saved values afterwards. A limit of 0 never fills the queue; with 3, the queue is full from 3
// on.
TEST(VQueueFlowTest, QueueIsFullFromTheLimitOnAndNeverWithoutOne) {
  struct Case {
    std::int32_t limit;
    std::size_t queued;
    bool full;
  };
  const Case cases[] = {{0, 0, false}, {0, 5000000, false}, {3, 0, false},
                        {3, 2, false}, {3, 3, true},        {3, 4, true}};
  VQueueFlow flow;
  for (const Case& c : cases) {
    flow.setSizeLimit(c.limit);
    EXPECT_EQ(flow.isFull(c.queued), c.full) << c.limit << " " << c.queued;
  }
}

// With a burst of 2 and no delay, the third request fails at once. Five departures refill only up
// to the burst.
TEST(VQueueFlowTest, TokensOfLeavingMessagesAdmitNewOnesUpToTheBurst) {
  VQueueFlow flow(2);
  flow.setInFlowDelay(milliseconds(0));
  EXPECT_TRUE(flow.awaitToken());
  EXPECT_TRUE(flow.awaitToken());
  EXPECT_FALSE(flow.awaitToken()) << "the burst is used up and nothing left the queue";
  for (int i = 0; i < 5; ++i) {
    flow.messageLeft();
  }
  EXPECT_TRUE(flow.awaitToken());
  EXPECT_TRUE(flow.awaitToken());
  EXPECT_FALSE(flow.awaitToken()) << "a drained queue keeps no more than the burst";
}

// Even if messageLeft runs before the session starts waiting, the token is already there. Either
// way the session is admitted well before the maximum delay.
TEST(VQueueFlowTest, AWaitingSessionGoesOnAsSoonAsAMessageLeaves) {
  VQueueFlow flow(1);
  flow.setInFlowDelay(milliseconds(0));
  ASSERT_TRUE(flow.awaitToken());
  // Far longer than the test may take: only the message leaving can end the wait in time.
  flow.setInFlowDelay(milliseconds(VQueueFlow::kMaxInFlowDelay));
  std::atomic<bool> admitted{false};
  const auto start = std::chrono::steady_clock::now();
  std::thread session([&] { admitted = flow.awaitToken(); });
  flow.messageLeft();
  session.join();
  EXPECT_TRUE(admitted.load());
  EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(VQueueFlow::kMaxInFlowDelay));
}

// Each case restores the saved values, then offers a size limit of 7 plus one more key. The size
// limit reads 7 only if the settings were accepted and the case's key is not the size limit
// itself.
TEST(VQueueFlowTest, SettingsAreReadWholeOrNotAtAll) {
  VSettings before;
  VQueueFlow::getSettings(before);
  struct Case {
    const char* key;
    std::int32_t value;
    bool accepted;
  };
  const Case cases[] = {{"QueueSizeLimit", 0, true},     {"QueueSizeLimit", -1, false},
                        {"QueueMemoryLimit", 99, false}, {"QueueMemoryLimit", 100, true},
                        {"InFlowDelay", 10001, false},   {"InFlowDelay", 250, true}};
  for (const Case& c : cases) {
    ASSERT_TRUE(VQueueFlow::setSettings(before));
    VSettings settings;
    settings.addInt(7, "QueueSizeLimit");
    settings.addInt(c.value, c.key);
    EXPECT_EQ(VQueueFlow::setSettings(settings), c.accepted) << c.key << "=" << c.value;
    VSettings now;
    VQueueFlow::getSettings(now);
    std::int32_t sizeLimit = 0;
    ASSERT_TRUE(now.getInt(sizeLimit, VQueueFlow::settingRules[0]));
    EXPECT_EQ(sizeLimit == 7, c.accepted && c.key != std::string_view("QueueSizeLimit"))
        << "a refused value changes nothing, " << c.key;
  }
  // Shared is process-wide, so its settings are put back for any later test.
  ASSERT_TRUE(VQueueFlow::setSettings(before));
}

}  // namespace
