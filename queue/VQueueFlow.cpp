/*
 * Meters new transactions with a token bucket guarded by one mutex and condition variable:
 * messageLeft adds a token and wakes one waiter, and awaitToken takes one, waiting at most the
 * in-flow delay. The three limits are atomics, so they can be read and set without the mutex.
 * Settings are read and applied on the Shared instance only.
 */
#include "queue/VQueueFlow.h"

#include "core/VSettings.h"

namespace {

// The rules are taken by position, so settingRules must stay in the order size limit, memory
// limit, in-flow delay.
constexpr const VSettingRule& ruleSizeLimit = VQueueFlow::settingRules[0];
constexpr const VSettingRule& ruleMemoryLimit = VQueueFlow::settingRules[1];
constexpr const VSettingRule& ruleInFlowDelay = VQueueFlow::settingRules[2];

}  // namespace

// The flow starts with a full burst, so the first burst messages are admitted without waiting.
VQueueFlow::VQueueFlow(std::int64_t burst) : burst_(burst), tokens_(burst) {}

VQueueFlow& VQueueFlow::Shared() {
  static VQueueFlow flow;
  return flow;
}

// Tokens never exceed the burst: with a burst of 2, five departures still leave only 2. The notify
// happens after the lock is released.
void VQueueFlow::messageLeft() {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (tokens_ >= burst_) {
      return;
    }
    ++tokens_;
  }
  tokenArrived_.notify_one();
}

// The predicate form copes with spurious wakeups and returns false when the delay ends with no
// token. A delay of 0 checks once without waiting.
bool VQueueFlow::awaitToken() {
  const std::chrono::milliseconds delay(inFlowDelay_.load());
  std::unique_lock<std::mutex> lock(mutex_);
  if (!tokenArrived_.wait_for(lock, delay, [this] { return tokens_ > 0; })) {
    return false;
  }
  --tokens_;
  return true;
}

// A limit of 0 or less means no limit. With a limit of 3, a queue of 3 or more is full and 2 is
// not.
bool VQueueFlow::isFull(std::size_t queued) const {
  const std::int32_t limit = sizeLimit_.load();
  return limit > 0 && queued >= static_cast<std::size_t>(limit);
}

void VQueueFlow::getSettings(VSettings& settings) {
  const VQueueFlow& flow = Shared();
  settings.addInt(flow.sizeLimit_.load(), ruleSizeLimit.key);
  settings.addInt(flow.memoryLimit_.load(), ruleMemoryLimit.key);
  settings.addInt(static_cast<std::int32_t>(flow.inFlowDelay_.load()), ruleInFlowDelay.key);
}

bool VQueueFlow::setSettings(const VSettings& settings) {
  VQueueFlow& flow = Shared();
  std::int32_t sizeLimit = flow.sizeLimit_.load();
  std::int32_t memoryLimit = flow.memoryLimit_.load();
  std::int32_t delay = static_cast<std::int32_t>(flow.inFlowDelay_.load());
  // Read whole before anything is applied: a bad value changes nothing.
  if (!settings.getInt(sizeLimit, ruleSizeLimit) ||
      !settings.getInt(memoryLimit, ruleMemoryLimit) || !settings.getInt(delay, ruleInFlowDelay)) {
    return false;
  }
  flow.setSizeLimit(sizeLimit);
  flow.setMemoryLimit(memoryLimit);
  flow.setInFlowDelay(std::chrono::milliseconds(delay));
  return true;
}
