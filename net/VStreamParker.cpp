/*
 * Holds waiting sessions in tables keyed by a ticket, registers their sockets with epoll and keeps
 * their deadlines in a min-heap. One thread loops on epoll_wait, timed to the earliest deadline.
 * Under lock_ it moves sessions that became readable, expired or were woken into a ready list, and
 * it hands that list to resume_ only after releasing lock_. An eventfd registered under ticket 0
 * lets park() and stop() interrupt the wait. Heap entries are not removed at unpark; each is
 * skipped once its ticket is gone from parked_, and the heap is rebuilt when stale entries pile
 * up.
 */
#include "net/VStreamParker.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <exception>

namespace {

// Events taken from the kernel per wait; more simply wait for the next round.
constexpr int kEventsPerWait = 256;
// Session tickets start at 1, so ticket 0 always means the eventfd.
constexpr std::uint64_t kKickTicket = 0;

}  // namespace

VStreamParker::VStreamParker(VResume resume) : resume_(std::move(resume)) {}

// stop()'s returned sessions are dropped here, so they are destroyed.
VStreamParker::~VStreamParker() {
  (void)stop();
}

bool VStreamParker::startLocked() {
  if (thread_.joinable())
    return true;
  // Both descriptors reach the members only after registration succeeds, so after a failure the
  // next park() tries again from scratch.
  VFileDescriptor epoll(::epoll_create1(EPOLL_CLOEXEC));
  // Nonblocking: kick() and the drain in run() never block.
  VFileDescriptor kick(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!epoll || !kick)
    return false;
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = kKickTicket;
  if (::epoll_ctl(epoll.get(), EPOLL_CTL_ADD, kick.get(), &event) != 0)
    return false;
  epoll_ = std::move(epoll);
  kick_ = std::move(kick);
  try {
    thread_ = std::thread(&VStreamParker::run, this);
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

// A reference to the caller's pointer: on refusal it still holds the stream, and on success it is
// left empty.
bool VStreamParker::park(std::unique_ptr<VStream>& stream, Deadline deadline) {
  VReady ready;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (stopped_ || stream == nullptr || !startLocked())
      return false;
    const int fd = stream->ioSocket();
    // Tickets are never reused, so late events or timers of an ended park find nothing.
    const std::uint64_t ticket = nextTicket_++;
    epoll_event event{};
    // Level-triggered: bytes that arrived before the socket was added still wake it.
    event.events = EPOLLIN | EPOLLRDHUP;
    event.data.u64 = ticket;
    if (fd < 0 || ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &event) != 0)
      return false;
    // Computed before the push. The thread's current wait was based on the old top, so only a new
    // earlier deadline needs a kick.
    const bool earliest = timers_.empty() || deadline < timers_.top().deadline;
    // Any of the three inserts may throw. The handler gives the stream back if parked_ took it and
    // removes the socket from epoll; a timer left in the heap is stale and harmless.
    try {
      const VStream* key = stream.get();
      timers_.push(VTimer{deadline, ticket});
      parked_.emplace(ticket, VParked{std::move(stream), fd, deadline});
      tickets_.emplace(key, ticket);
    } catch (const std::exception&) {
      auto found = parked_.find(ticket);
      if (found != parked_.end()) {
        stream = std::move(found->second.stream);
        parked_.erase(found);
      }
      ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr);
      return false;
    }
    // Looked up again because stream was moved into parked_.
    VStream* parkedStream = parked_.at(ticket).stream.get();
    // A wake that came while the session still ran must not wait for the next one.
    if (parkedStream->wakeRequested()) {
      unparkLocked(ticket, VParkWake::kWake, ready);
    } else if (earliest) {
      kick();
    }
    // Every park pushes a timer, so compaction is checked here.
    compactTimersLocked();
  }
  // resume_ runs outside lock_ so that lock_ stays a leaf.
  handOn(ready);
  return true;
}

// Keyed by pointer; a stream that is not parked is ignored.
void VStreamParker::wake(VStream* stream) {
  VReady ready;
  {
    std::lock_guard<std::mutex> guard(lock_);
    const auto found = tickets_.find(stream);
    if (found == tickets_.end())
      return;
    unparkLocked(found->second, VParkWake::kWake, ready);
  }
  handOn(ready);
}

// stopped_ plus a kick makes run() return. The join happens outside lock_ because the loop takes
// it. This also works if the thread never started.
std::vector<std::unique_ptr<VStream>> VStreamParker::stop() {
  std::thread thread;
  {
    std::lock_guard<std::mutex> guard(lock_);
    stopped_ = true;
    if (thread_.joinable()) {
      kick();
      thread.swap(thread_);
    }
  }
  if (thread.joinable())
    thread.join();
  std::vector<std::unique_ptr<VStream>> left;
  std::lock_guard<std::mutex> guard(lock_);
  for (auto& [ticket, entry] : parked_) {
    if (epoll_)
      ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, entry.fd, nullptr);
    left.push_back(std::move(entry.stream));
  }
  parked_.clear();
  tickets_.clear();
  timers_ = {};
  return left;
}

std::size_t VStreamParker::parkedCount() const {
  std::lock_guard<std::mutex> guard(lock_);
  return parked_.size();
}

bool VStreamParker::running() const {
  std::lock_guard<std::mutex> guard(lock_);
  return thread_.joinable();
}

// epoll_wait runs without lock_ so that park() and wake() can proceed meanwhile. stopped_ is
// checked again after the wait, so nothing is handed on once stop() has begun.
void VStreamParker::run() {
  std::vector<epoll_event> events(kEventsPerWait);
  for (;;) {
    int waitFor = -1;
    {
      std::lock_guard<std::mutex> guard(lock_);
      if (stopped_)
        return;
      waitFor = waitMillisecondsLocked();
    }
    const int count = ::epoll_wait(epoll_.get(), events.data(), kEventsPerWait, waitFor);
    if (count < 0 && errno != EINTR)
      return;  // only a broken descriptor gets here; stop() still gives the sessions back
    VReady ready;
    {
      std::lock_guard<std::mutex> guard(lock_);
      if (stopped_)
        return;
      for (int i = 0; i < count; ++i) {
        const std::uint64_t ticket = events[static_cast<std::size_t>(i)].data.u64;
        if (ticket == kKickTicket) {
          // Reading resets the eventfd's counter; left unread, level-triggered epoll would report
          // it again at once on every wait.
          std::uint64_t drained = 0;
          [[maybe_unused]] const ssize_t got = ::read(kick_.get(), &drained, sizeof drained);
          continue;
        }
        // Readable, closed or failed: reading it tells the session which.
        unparkLocked(ticket, VParkWake::kInput, ready);
      }
      // Events are handled first, so a session both readable and expired leaves as kInput and its
      // timer then finds nothing.
      expireLocked(ready);
    }
    handOn(ready);
  }
}

int VStreamParker::waitMillisecondsLocked() {
  // Stale tops would cut the wait short for sessions already gone.
  while (!timers_.empty() && parked_.find(timers_.top().ticket) == parked_.end())
    timers_.pop();
  if (timers_.empty())
    return -1;
  // Rounded up: 0.4 ms left gives 1, not 0, which would spin. A past deadline clamps to 0 and is
  // expired at once.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(timers_.top().deadline -
                                                                 std::chrono::steady_clock::now());
  return static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, INT_MAX));
}

// Removes the socket from epoll, tickets_ and parked_ together; the heap entry stays behind as
// stale.
void VStreamParker::unparkLocked(std::uint64_t ticket, VParkWake why, VReady& ready) {
  const auto found = parked_.find(ticket);
  if (found == parked_.end())
    return;  // an event of a park already ended
  ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, found->second.fd, nullptr);
  tickets_.erase(found->second.stream.get());
  ready.emplace_back(std::move(found->second.stream), why);
  parked_.erase(found);
}

void VStreamParker::expireLocked(VReady& ready) {
  const auto now = std::chrono::steady_clock::now();
  while (!timers_.empty() && timers_.top().deadline <= now) {
    const std::uint64_t ticket = timers_.top().ticket;
    timers_.pop();
    unparkLocked(ticket, VParkWake::kTimeOut, ready);
  }
}

// With 10 parked, compaction starts above 84 entries; the heap is rebuilt from the live deadlines
// only.
void VStreamParker::compactTimersLocked() {
  if (timers_.size() <= 2 * parked_.size() + 64)
    return;
  std::vector<VTimer> live;
  live.reserve(parked_.size());
  for (const auto& [ticket, entry] : parked_)
    live.push_back(VTimer{entry.deadline, ticket});
  timers_ = decltype(timers_)(std::greater<>(), std::move(live));
}

void VStreamParker::kick() {
  const std::uint64_t one = 1;
  // Adds 1 to the eventfd's counter; the result is ignored.
  [[maybe_unused]] const ssize_t written = ::write(kick_.get(), &one, sizeof one);
}

void VStreamParker::handOn(VReady& ready) {
  for (auto& [stream, why] : ready)
    resume_(std::move(stream), why);
}
