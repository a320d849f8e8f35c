/*
 * Turns periodic snapshots of counters and gauges into a per-minute history. record folds each
 * call into the newest minute's sample. lastHour subtracts each sample's totals from the one
 * before it. first_ is the base for the oldest kept sample. Both methods hold one mutex.
 */
#include "core/VTrafficHistory.h"

#include <algorithm>

namespace {

// Floor division, so a time of -1 falls in minute -1 and -61 in minute -2, not 0 and -1.
std::int64_t MinuteOf(std::int64_t seconds) {
  return seconds >= 0 ? seconds / 60 : (seconds - 59) / 60;
}

// A counter below its base counts as 0 instead of wrapping as unsigned subtraction would.
std::uint64_t Increase(std::uint64_t now, std::uint64_t before) {
  return now >= before ? now - before : 0;
}

}  // namespace

VTrafficHistory& VTrafficHistory::Shared() {
  static VTrafficHistory history;
  return history;
}

void VTrafficHistory::record(std::int64_t nowSeconds, const VMetrics::Totals& totals,
                             const VMetrics::Gauges& gauges) {
  const std::int64_t minute = MinuteOf(nowSeconds);
  std::lock_guard<std::mutex> guard(mutex_);
  // The first totals ever seen become the base, so the first minute shows only the increase since
  // recording began.
  if (!haveFirst_) {
    first_ = totals;
    haveFirst_ = true;
  }
  if (samples_.empty() || samples_.back().minute < minute) {
    samples_.push_back(Sample{minute, totals, 0, {}});
  } else if (samples_.back().minute > minute) {
    return;  // the clock went back: keep what was seen
  }
  Sample& sample = samples_.back();
  sample.totals = totals;
  sample.queueLength = std::max(sample.queueLength, gauges.queueLength);
  for (std::size_t i = 0; i < sample.sessions.size(); ++i) {
    sample.sessions[i] = std::max(sample.sessions[i], gauges.openSessions[i]);
  }
  while (samples_.size() > static_cast<std::size_t>(kMinutes) + 1) {
    // The dropped minute's totals become the base of the next one.
    first_ = samples_.front().totals;
    samples_.pop_front();
  }
}

std::vector<VTrafficHistory::Minute> VTrafficHistory::lastHour(std::int64_t nowSeconds) const {
  const std::int64_t last = MinuteOf(nowSeconds);
  std::vector<Minute> minutes(kMinutes);
  for (int i = 0; i < kMinutes; ++i) {
    minutes[static_cast<std::size_t>(i)].minute = last - kMinutes + 1 + i;
  }
  std::lock_guard<std::mutex> guard(mutex_);
  VMetrics::Totals before = first_;
  for (const Sample& sample : samples_) {
    const std::int64_t index = sample.minute - (last - kMinutes + 1);
    if (index >= 0 && index < kMinutes) {
      Minute& minute = minutes[static_cast<std::size_t>(index)];
      minute.sampled = true;
      minute.received = Increase(sample.totals.received, before.received);
      minute.delivered = Increase(sample.totals.delivered, before.delivered);
      minute.relayed = Increase(sample.totals.relayed, before.relayed);
      minute.refused = Increase(sample.totals.refused, before.refused);
      minute.queueLength = sample.queueLength;
      minute.sessions = sample.sessions;
    }
    // before advances even past samples outside the window, so the oldest shown minute is measured
    // from the sample just before it.
    before = sample.totals;
  }
  return minutes;
}
