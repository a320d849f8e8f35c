#include "core/VLock.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "core/VServer.h"

namespace {

// The pool only counts locks: C++ objects need no recycling, but the diagnostics of a pool
// (running out of free locks, locks never released) still tell a lot about leaks.
constexpr std::size_t kInitialFreeLocks = 50;
constexpr std::size_t kLocksPerNewSet = 10;

struct VLockPool {
  std::mutex mutex;
  std::vector<const VLock*> busy;  // guarded by mutex
  std::size_t capacity = kInitialFreeLocks;
  bool closed = false;
  std::atomic<std::uint16_t> traceLocks{0};
};

VLockPool& Pool() {
  static VLockPool* pool = new VLockPool();  // never destroyed: locks may outlive main
  return *pool;
}

std::string Describe(const VLock* lock) {
  char address[32];
  std::snprintf(address, sizeof address, "%p", static_cast<const void*>(lock));
  return address;
}

}  // namespace

VLock::VLock(const char* name) : name_(name != nullptr ? name : "?") {
  VLockPool& pool = Pool();
  std::lock_guard<std::mutex> guard(pool.mutex);
  if (pool.closed) {
    return;
  }
  if (pool.busy.size() >= pool.capacity) {
    ConsoleLine("no more free locks. Creating a new set");
    pool.capacity += kLocksPerNewSet;
  }
  pool.busy.push_back(this);
  if (pool.traceLocks.load() != 0) {
    ConsoleLine("+++ new '" + std::string(name_) + "' " + Describe(this) + ",retain=1");
  }
}

VLock::~VLock() {
  VLockPool& pool = Pool();
  std::lock_guard<std::mutex> guard(pool.mutex);
  if (pool.closed) {
    if (pool.traceLocks.load() != 0) {
      ConsoleLine("disposing " + Describe(this));
    }
    return;
  }
  if (pool.traceLocks.load() != 0) {
    ConsoleLine("releasing '" + std::string(name_) + "' " + Describe(this));
  }
  {
    std::lock_guard<std::mutex> state(mutex_);
    if (held_ || sCounter_ != 0) {
      ConsoleLine("+++ '" + std::string(name_) + "' " + Describe(this) + " is released locked");
    }
  }
  auto it = std::find(pool.busy.begin(), pool.busy.end(), this);
  if (it != pool.busy.end()) {
    pool.busy.erase(it);
  }
}

// Invariant: while the lock is free, no waiter is eligible for it (each release hands the
// lock to the first eligible waiter at once). So a free lock with a fitting condition may be
// taken directly without overtaking anyone.
void VLock::acquire(std::unique_lock<std::mutex>& state, int condition) {
  if (!held_ && (condition == kAnyCondition || condition == condition_)) {
    held_ = true;
    return;
  }
  Waiter me{condition};
  waiters_.push_back(&me);
  changed_.wait(state, [&me] { return me.granted; });
}

bool VLock::grantNext() {
  if (held_) {
    return false;
  }
  for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
    Waiter* waiter = *it;
    if (waiter->condition == kAnyCondition || waiter->condition == condition_) {
      waiter->granted = true;
      held_ = true;
      waiters_.erase(it);
      return true;
    }
  }
  return false;
}

void VLock::release(std::unique_lock<std::mutex>& state) {
  held_ = false;
  grantNext();
  state.unlock();
  // Waiters wait for different things (a grant, a condition for Slock), so all must look.
  changed_.notify_all();
}

void VLock::lock() {
  std::unique_lock<std::mutex> state(mutex_);
  acquire(state, kAnyCondition);
}

void VLock::unlock() {
  std::unique_lock<std::mutex> state(mutex_);
  release(state);
}

bool VLock::try_lock() {
  std::lock_guard<std::mutex> state(mutex_);
  if (held_) {
    return false;
  }
  held_ = true;
  return true;
}

void VLock::lockWhenCondition(int condition) {
  std::unique_lock<std::mutex> state(mutex_);
  acquire(state, condition);
}

bool VLock::lockWhenCondition(int condition, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> state(mutex_);
  if (!held_ && condition == condition_) {
    held_ = true;
    return true;
  }
  Waiter me{condition};
  waiters_.push_back(&me);
  if (changed_.wait_for(state, timeout, [&me] { return me.granted; })) {
    return true;
  }
  std::erase(waiters_, &me);
  return false;
}

void VLock::unlockWithCondition(int condition) {
  std::unique_lock<std::mutex> state(mutex_);
  condition_ = condition;
  release(state);
}

int VLock::condition() const {
  std::lock_guard<std::mutex> state(mutex_);
  return condition_;
}

std::int32_t VLock::sharedHolders() const {
  std::lock_guard<std::mutex> state(mutex_);
  return sCounter_;
}

std::size_t VLock::waitingThreads() const {
  std::lock_guard<std::mutex> state(mutex_);
  return waiters_.size();
}

void VLock::Slock() {
  // Readers enter only while no writer is inside or waiting (condition 0), and only count
  // themselves: they do not keep the mutex.
  std::unique_lock<std::mutex> state(mutex_);
  changed_.wait(state, [this] { return !held_ && condition_ == 0; });
  ++sCounter_;
}

void VLock::Sunlock() {
  std::unique_lock<std::mutex> state(mutex_);
  changed_.wait(state, [this] { return !held_; });
  --sCounter_;
  if (sCounter_ == 0 && condition_ == 1) {
    condition_ = 2;  // the parked writer may go on
    state.unlock();
    changed_.notify_all();
  }
}

void VLock::Xlock() {
  // Taking the mutex at condition 0 shuts out new readers and writers; then, while readers are
  // inside, park at condition 1 (mutex released) until the last one leaves and sets 2.
  std::unique_lock<std::mutex> state(mutex_);
  acquire(state, 0);
  if (sCounter_ != 0) {
    condition_ = 1;
    held_ = false;
    changed_.wait(state, [this] { return condition_ == 2 && !held_; });
    held_ = true;
  }
}

void VLock::Xunlock() {
  unlockWithCondition(0);
}

void VLock::report() const {
  ConsoleLine("+++ VLock " + std::string(name_) + " has not been released");
}

void VLock::Close() {
  VLockPool& pool = Pool();
  std::lock_guard<std::mutex> guard(pool.mutex);
  if (pool.closed) {
    return;
  }
  for (const VLock* lock : pool.busy) {
    lock->report();
  }
  pool.busy.clear();
  pool.closed = true;
}

std::size_t VLock::BusyLocks() {
  VLockPool& pool = Pool();
  std::lock_guard<std::mutex> guard(pool.mutex);
  return pool.busy.size();
}

std::size_t VLock::FreeLocks() {
  VLockPool& pool = Pool();
  std::lock_guard<std::mutex> guard(pool.mutex);
  return pool.capacity - pool.busy.size();
}

void VLock::SetTraceLocks(std::uint16_t trace) {
  Pool().traceLocks.store(trace);
}

void DelayThreadInMilliseconds(int milliseconds) {
  if (milliseconds > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
  }
}
