#pragma once
// VPreLoginWindow: one session's side of its module's VPreLoginLimits, from the greeting to
// the login: its place in the count of sessions not logged in, and the deadline of the login.
// A session object serves one connection after another, so the window is opened at each
// greeting (start) and closed at the login and in cleanup (end); it closes itself when the
// object goes.
//
// Threads: the thread serving the session.

#include <chrono>
#include <cstdint>

class VPreLoginLimits;
class VStream;
class VStreamDispatch;

class VPreLoginWindow {
 public:
  using Clock = std::chrono::steady_clock;

  VPreLoginWindow() = default;
  ~VPreLoginWindow() { end(); }
  VPreLoginWindow(const VPreLoginWindow&) = delete;
  VPreLoginWindow& operator=(const VPreLoginWindow&) = delete;

  // Opens the window of `session`'s connection: the login deadline, and a place in its
  // access module's count for the session's listener. A session run by no access module
  // with limits (a test's) gets the default times and is not counted. False when sessions
  // not logged in hold their share of the listener already: the session says so and ends;
  // the window stays closed then.
  bool start(const VStream& session);
  // Leaves the count: at the login, or at the end of the session. Nothing when closed.
  void end();
  bool isOpen() const { return open_; }

  // When the next command must have come whole: the idle time-out from now, never past
  // the login deadline.
  Clock::time_point nextReadDeadline() const;
  // The same in whole seconds from now, 0 once the login deadline has passed.
  int readTimeOut() const;
  // Whether the login deadline has passed.
  bool expired() const { return Clock::now() >= deadline_; }

 private:
  VPreLoginLimits* limits_ = nullptr;            // not owned; the module outlives its sessions
  const VStreamDispatch* dispatcher_ = nullptr;  // not owned; counted under it
  bool open_ = false;
  std::chrono::seconds timeOut_{0};
  Clock::time_point deadline_{};
};
