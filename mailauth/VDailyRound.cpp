// The thread of a daily round.

#include "mailauth/VDailyRound.h"

#include <chrono>
#include <ctime>
#include <exception>

#include "core/VLog.h"
#include "core/VServer.h"

namespace {

constexpr std::int64_t kDaySeconds = 24 * 3600;

std::int64_t Now() {
  return static_cast<std::int64_t>(std::time(nullptr));
}

}  // namespace

VDailyRound::VDailyRound(std::string name, int delaySeconds,
                         std::function<VResult<std::string>()> round)
    : name_(std::move(name)), delaySeconds_(delaySeconds), round_(std::move(round)) {}

VDailyRound::~VDailyRound() {
  stop();
}

std::int64_t VDailyRound::NextRound(std::int64_t now, int delaySeconds) {
  return ((now - delaySeconds) / kDaySeconds + 1) * kDaySeconds + delaySeconds;
}

void VDailyRound::start() {
  std::lock_guard<std::mutex> guard(lock_);
  if (thread_.joinable()) {
    return;
  }
  stopping_ = false;
  thread_ = std::thread(&VDailyRound::run, this);
}

void VDailyRound::stop() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) {
    thread_.join();
  }
}

void VDailyRound::run() {
  std::unique_lock<std::mutex> guard(lock_);
  while (!stopping_) {
    const std::int64_t next = NextRound(Now(), delaySeconds_);
    const auto when = std::chrono::system_clock::from_time_t(static_cast<std::time_t>(next));
    if (wake_.wait_until(guard, when, [this] { return stopping_; })) {
      break;
    }
    if (Now() < next) {
      continue;  // woken early (the clock was set back)
    }
    guard.unlock();
    runRound();
    guard.lock();
  }
}

void VDailyRound::runRound() {
  try {
    VResult<std::string> outcome = round_();
    if (!outcome.ok()) {
      ServerLog(kLogCrashesOnly, "%s: %s", name_, outcome.status().text());
    }
  } catch (const std::exception& e) {
    ServerLog(kLogCrashesOnly, "%s: exception raised: %s", name_, e.what());
  }
}
