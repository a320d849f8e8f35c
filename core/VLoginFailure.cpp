#include "core/VLoginFailure.h"

#include <algorithm>
#include <atomic>
#include <thread>

namespace {

constexpr std::chrono::milliseconds kWaitStep{50};

std::atomic<std::chrono::milliseconds::rep> theDelay{VLoginFailure::kDefaultDelay.count()};

}  // namespace

std::chrono::milliseconds VLoginFailure::Delay() {
  return std::chrono::milliseconds(theDelay.load());
}

void VLoginFailure::SetDelay(std::chrono::milliseconds delay) {
  theDelay = std::max(delay, std::chrono::milliseconds(0)).count();
}

void VLoginFailure::WaitUntilDue(std::chrono::steady_clock::time_point attemptStarted,
                                 std::chrono::milliseconds delay,
                                 const std::function<bool()>& stopRequested) {
  const std::chrono::steady_clock::time_point due = attemptStarted + delay;
  for (auto now = std::chrono::steady_clock::now(); now < due && !stopRequested();
       now = std::chrono::steady_clock::now()) {
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(kWaitStep, due - now));
  }
}
