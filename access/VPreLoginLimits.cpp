/*
 * Holds a module's pre-login times in two atomics that sessions read without a lock, and counts
 * per listener the sessions not yet logged in under countLock_. Read checks settings into Times,
 * apply publishes them and addSettings writes the current values back. Each true enter is paired
 * with one leave, and count reports the balance.
 */
#include "access/VPreLoginLimits.h"

#include <algorithm>

#include "core/VSettings.h"
#include "net/VStreamDispatch.h"

std::optional<VPreLoginLimits::Times> VPreLoginLimits::Read(const VSettings* settings) {
  Times times;
  // A nullptr skips both reads and gives the defaults; if either read fails, both values are
  // refused, so apply never gets half a change.
  if (settings != nullptr && (!settings->getTimeDelta(times.timeOut, rulePreLoginTimeOut) ||
                              !settings->getTimeDelta(times.maxTime, ruleMaxPreLoginTime))) {
    return std::nullopt;
  }
  return times;
}

void VPreLoginLimits::apply(const Times& times) {
  timeOut_ = times.timeOut;
  maxTime_ = times.maxTime;
}

void VPreLoginLimits::addSettings(VSettings& settings) const {
  settings.addTimeDelta(timeOut_.load(), keyPreLoginTimeOut);
  settings.addTimeDelta(maxTime_.load(), keyMaxPreLoginTime);
}

VPreLoginLimits::Times VPreLoginLimits::times() const {
  return Times{timeOut_.load(), maxTime_.load()};
}

bool VPreLoginLimits::enter(const VStreamDispatch& dispatcher) {
  // Half, but at least one: a listener of one channel still lets its client log in.
  const std::int32_t share = std::max(1, dispatcher.getMaxStreams() / 2);
  std::lock_guard<std::mutex> guard(countLock_);
  // A listener not yet in the map gets an entry at zero, which always passes because share is at
  // least 1.
  std::int32_t& count = counts_[&dispatcher];
  if (count >= share) {
    return false;
  }
  ++count;
  return true;
}

void VPreLoginLimits::leave(const VStreamDispatch& dispatcher) {
  std::lock_guard<std::mutex> guard(countLock_);
  const auto found = counts_.find(&dispatcher);
  // The entry is erased at zero, so the map holds only listeners that have counted sessions; a
  // leave for an absent entry does nothing.
  if (found != counts_.end() && --found->second <= 0) {
    counts_.erase(found);
  }
}

std::int32_t VPreLoginLimits::count(const VStreamDispatch& dispatcher) {
  std::lock_guard<std::mutex> guard(countLock_);
  const auto found = counts_.find(&dispatcher);
  return found == counts_.end() ? 0 : found->second;
}
