/*
 * Opens and closes one session's pre-login window. start takes a counted place in the module's
 * VPreLoginLimits only when the session has both an access module with limits and a dispatcher,
 * and fixes the idle time-out and the login deadline. end gives the place back. The read-deadline
 * methods derive from those two times.
 */
#include "access/VPreLoginWindow.h"

#include <algorithm>

#include "access/VAccessModule.h"
#include "access/VPreLoginLimits.h"
#include "net/VStream.h"

bool VPreLoginWindow::start(const VStream& session) {
  // Gives back any place still held from the previous connection before a new one is taken.
  end();
  auto* module = dynamic_cast<VAccessModule*>(session.module());
  VPreLoginLimits* limits = module != nullptr ? module->preLoginLimits() : nullptr;
  const VStreamDispatch* dispatcher = session.dispatcher();
  const VPreLoginLimits::Times times =
      limits != nullptr ? limits->times() : VPreLoginLimits::Times{};
  // Without a dispatcher the module's times still apply, but limits_ stays null, so end has
  // nothing to leave.
  if (limits != nullptr && dispatcher != nullptr) {
    if (!limits->enter(*dispatcher)) {
      return false;
    }
    limits_ = limits;
    dispatcher_ = dispatcher;
  }
  open_ = true;
  timeOut_ = std::chrono::seconds(times.timeOut);
  deadline_ = Clock::now() + std::chrono::seconds(times.maxTime);
  return true;
}

void VPreLoginWindow::end() {
  if (limits_ != nullptr) {
    limits_->leave(*dispatcher_);
  }
  limits_ = nullptr;
  dispatcher_ = nullptr;
  open_ = false;
}

VPreLoginWindow::Clock::time_point VPreLoginWindow::nextReadDeadline() const {
  // For example, with a 60 s time-out and 10 s left to the login deadline, the result is 10 s from
  // now.
  return std::min(Clock::now() + timeOut_, deadline_);
}

int VPreLoginWindow::readTimeOut() const {
  // Rounded up, so 0.3 s left gives 1, not 0. The clamp gives 60 for 250 s left with a 60 s
  // time-out, and 0 once the deadline has passed.
  const auto left = std::chrono::ceil<std::chrono::seconds>(deadline_ - Clock::now());
  return static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, timeOut_.count()));
}
