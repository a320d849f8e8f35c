#include "core/VDayCounter.h"

void VDayCounter::add(std::time_t now) {
  const std::int64_t day = DayOf(now);
  std::int64_t seen = day_.load(std::memory_order_acquire);
  if (seen != day && day_.compare_exchange_strong(seen, day, std::memory_order_acq_rel)) {
    count_.store(0, std::memory_order_release);  // the winner of the day's change resets
  }
  count_.fetch_add(1, std::memory_order_relaxed);
}

std::uint64_t VDayCounter::today(std::time_t now) const {
  if (day_.load(std::memory_order_acquire) != DayOf(now)) {
    return 0;
  }
  return count_.load(std::memory_order_relaxed);
}
