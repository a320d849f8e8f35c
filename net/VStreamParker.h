#pragma once
// VStreamParker: holds the sessions of one dispatcher that wait for their client with
// nothing buffered, without a thread. A parked session is its VStream object, its socket
// and its deadline; one epoll thread watches every parked socket and keeps the deadlines in
// a min-heap. When a socket becomes readable (or closes), the deadline passes, or wake() is
// called for the session, the parker takes the session out and hands it to the resume
// function (the dispatcher posts it as a job to any pool thread). Each session is handed on
// exactly once per park.
//
// Threads: park() runs on pool threads, wake() on any thread (a mailbox changed by a
// delivery), the epoll thread runs the loop; stop() on the thread closing the dispatcher.
// lock_ (a leaf) guards the tables. The resume function is always called with lock_
// released; it takes the dispatcher's lock. wake() may run under a mailbox's exclusive lock.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <queue>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/VFileDescriptor.h"
#include "net/VStream.h"

class VStreamParker {
 public:
  using Deadline = std::chrono::steady_clock::time_point;
  // Takes a session the parker let go of, and why.
  using VResume = std::function<void(std::unique_ptr<VStream>, VParkWake)>;

  explicit VStreamParker(VResume resume);
  // Stops the thread; sessions still parked are destroyed without cleanup (call stop()
  // first to finish them).
  ~VStreamParker();
  VStreamParker(const VStreamParker&) = delete;
  VStreamParker& operator=(const VStreamParker&) = delete;

  // Parks `stream` until its socket is readable, `deadline` passes or wake() is called for
  // it; a wake already pending (VStream::wakeRequested) resumes it at once. The epoll thread
  // and its descriptors are made on the first park. False, with `stream` left to the caller,
  // when the parker is stopped or the socket cannot be watched (logged by the caller).
  bool park(std::unique_ptr<VStream>& stream, Deadline deadline);
  // Resumes `stream` with kWake if it is parked; does nothing otherwise (the stream's own
  // flag keeps the request for its next park).
  void wake(VStream* stream);
  // Ends the thread and gives back every session still parked; park() refuses from now on.
  std::vector<std::unique_ptr<VStream>> stop();

  std::size_t parkedCount() const;
  // Whether the epoll thread runs (for tests and monitoring).
  bool running() const;

 private:
  struct VParked {
    std::unique_ptr<VStream> stream;
    int fd;
    Deadline deadline;
  };
  struct VTimer {
    Deadline deadline;
    std::uint64_t ticket;
    bool operator>(const VTimer& other) const { return deadline > other.deadline; }
  };
  using VReady = std::vector<std::pair<std::unique_ptr<VStream>, VParkWake>>;

  // Makes the epoll and wake descriptors and starts the thread; called with lock_ held.
  bool startLocked();
  void run();
  // Milliseconds until the earliest deadline, -1 for none; called with lock_ held.
  int waitMillisecondsLocked();
  // Takes the parked session `ticket` out, if it still is; called with lock_ held.
  void unparkLocked(std::uint64_t ticket, VParkWake why, VReady& ready);
  void expireLocked(VReady& ready);
  // Drops the timers of sessions no longer parked once they outnumber the live ones: a
  // session woken often leaves one behind at each park. Called with lock_ held.
  void compactTimersLocked();
  void kick();
  void handOn(VReady& ready);

  VResume resume_;
  mutable std::mutex lock_;
  VFileDescriptor epoll_;                              // guarded by lock_ until the thread runs
  VFileDescriptor kick_;                               // an eventfd: a new earlier deadline, stop
  std::unordered_map<std::uint64_t, VParked> parked_;  // guarded by lock_; by ticket
  std::unordered_map<const VStream*, std::uint64_t> tickets_;  // guarded by lock_
  // Guarded by lock_; entries whose ticket is gone are dropped when they come up.
  std::priority_queue<VTimer, std::vector<VTimer>, std::greater<>> timers_;
  std::uint64_t nextTicket_ = 1;  // guarded by lock_; 0 marks the kick descriptor
  bool stopped_ = false;          // guarded by lock_
  std::thread thread_;            // guarded by lock_; joined by stop()
};
