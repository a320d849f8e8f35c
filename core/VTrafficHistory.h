#pragma once
// VTrafficHistory: the last hour of the metrics counters, minute by minute, for the traffic
// overview page. The server's idle loop (and the page itself) hands it the counters and the
// gauges every few seconds; it keeps, for each minute, the counters as last seen in it and
// the largest gauges, and gives back per-minute increases. Any thread; one mutex (a leaf).

#include <array>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "core/VMetrics.h"

class VTrafficHistory {
 public:
  static constexpr int kMinutes = 60;

  struct Minute {
    std::int64_t minute = 0;  // minutes since the epoch
    bool sampled = false;     // false: the server did not run or nothing was recorded
    std::uint64_t received = 0, delivered = 0, relayed = 0, refused = 0;  // in this minute
    std::int64_t queueLength = 0;
    std::array<std::int64_t, kMetricProtocols> sessions{};  // by VMetricProtocol
  };

  static VTrafficHistory& Shared();

  void record(std::int64_t nowSeconds, const VMetrics::Totals& totals,
              const VMetrics::Gauges& gauges);
  // The kMinutes minutes up to and including the one of `nowSeconds`, oldest first.
  std::vector<Minute> lastHour(std::int64_t nowSeconds) const;

 private:
  struct Sample {
    std::int64_t minute = 0;
    VMetrics::Totals totals;  // the last seen in the minute
    std::int64_t queueLength = 0;
    std::array<std::int64_t, kMetricProtocols> sessions{};
  };

  mutable std::mutex mutex_;
  std::deque<Sample> samples_;  // by minute, oldest first, at most kMinutes + 1
  VMetrics::Totals first_;      // the totals of the first sample: the base of its minute
  bool haveFirst_ = false;
};
