#pragma once
// VQueueFlow: how fast new mail may come in, judged by how fast the queue drains, and how
// much of the queue is held in memory.
//
// Flow control works with tokens: every message that leaves the queue adds one (up to a
// burst allowance), and every new transaction takes one. While the queue drains at least as
// fast as it fills, tokens are always there and nobody waits; once it fills faster, a session
// waits up to the in-flow delay for a token before it answers MAIL. Past the queue size limit
// new transactions are refused with a temporary error, so a flood that outruns delivery
// ends in retries, not in a server out of memory or disk.
//
// The memory limit is the number of messages the enqueuer keeps in memory; the rest wait as
// files only and are read in, in arrival order, as messages leave.
//
// Every method may be called from any thread.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "core/VSettingRule.h"

class VSettings;

class VQueueFlow {
 public:
  // Tokens a drained queue keeps in hand: a burst of this many messages is never delayed.
  static constexpr std::int64_t kDefaultBurst = 1000;
  static constexpr std::int32_t kDefaultSizeLimit = 500000;
  static constexpr std::int32_t kDefaultMemoryLimit = 20000;
  static constexpr std::int32_t kDefaultInFlowDelay = 1000;  // milliseconds
  static constexpr std::int32_t kMaxInFlowDelay = 10000;

  // "QueueSizeLimit": queued messages at which new mail is refused for now (0: no limit).
  // "QueueMemoryLimit": queued messages held in memory. "InFlowDelay": milliseconds a session
  // waits at most for a token.
  static constexpr VSettingRule settingRules[] = {
      VSettingRule::Number("QueueSizeLimit", 0, 100000000),
      VSettingRule::Number("QueueMemoryLimit", 100, 10000000),
      VSettingRule::Number("InFlowDelay", 0, kMaxInFlowDelay)};

  explicit VQueueFlow(std::int64_t burst = kDefaultBurst);
  VQueueFlow(const VQueueFlow&) = delete;
  VQueueFlow& operator=(const VQueueFlow&) = delete;

  // The server's one instance.
  static VQueueFlow& Shared();

  // A message left the queue: one more token.
  void messageLeft();
  // Before a new transaction: takes a token, waiting for one up to the in-flow delay.
  // Whether a token came (false: the session goes on after the full delay).
  bool awaitToken();
  // Whether a queue of `queued` messages is full: new transactions are refused.
  bool isFull(std::size_t queued) const;
  std::size_t memoryLimit() const { return static_cast<std::size_t>(memoryLimit_.load()); }

  void setSizeLimit(std::int32_t limit) { sizeLimit_.store(limit); }
  void setMemoryLimit(std::int32_t limit) { memoryLimit_.store(limit); }
  void setInFlowDelay(std::chrono::milliseconds delay) { inFlowDelay_.store(delay.count()); }

  static void getSettings(VSettings& settings);
  static bool setSettings(const VSettings& settings);

 private:
  const std::int64_t burst_;
  std::mutex mutex_;
  std::condition_variable tokenArrived_;
  std::int64_t tokens_;  // guarded by mutex_
  std::atomic<std::int32_t> sizeLimit_{kDefaultSizeLimit};
  std::atomic<std::int32_t> memoryLimit_{kDefaultMemoryLimit};
  std::atomic<std::int64_t> inFlowDelay_{kDefaultInFlowDelay};
};
