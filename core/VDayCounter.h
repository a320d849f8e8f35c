#pragma once
// VDayCounter: a count of events of the current UTC day, for the start page's "today" figures
// beside the metrics counters that run from the process start. The first event of a new day
// starts it at one; a read on a later day gives 0. Any thread, lock-free: two threads that
// cross midnight together may lose one event of the new day, which a count shown to people
// can afford.

#include <atomic>
#include <cstdint>
#include <ctime>

class VDayCounter {
 public:
  void add(std::time_t now);
  std::uint64_t today(std::time_t now) const;

  static std::int64_t DayOf(std::time_t now) { return static_cast<std::int64_t>(now) / 86400; }

 private:
  std::atomic<std::int64_t> day_{-1};
  std::atomic<std::uint64_t> count_{0};
};
