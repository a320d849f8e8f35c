#pragma once
// VLock: the one kind of lock the server uses. A named condition lock (a mutex with an integer
// condition value) with shared/exclusive operations on top. Any thread may use it. Locks are
// counted in a process-wide pool so that locks still held or never released can be listed at
// shutdown ("+++" console lines).
//
// Lock nesting order, outermost first. A thread holding a lock of this list takes only locks
// further down the list:
//   accounts and mailboxes: "domain heavy", "domain light", "account heavy", "account light",
//     "mailbox" (one per open mailbox), "io-lock for mailbox" (one per mailbox file),
//     "account service";
//   message path: "create fresh", "fresh files", "submitted", "message queue",
//     "heavy file opener", "light file opener", "message file i/o", "dequeuer",
//     then one lock per host queue named after its module.
// "prefix caller" is a leaf: nothing else is taken while it is held. (The log's ring is
// guarded by a plain mutex, also a leaf: it is held for one copy of a line.)
//
// The shared/exclusive protocol uses the condition values 0 (open), 1 (a writer waits for the
// shared holders to leave) and 2 (the last shared holder has left). A lock used with a private
// condition protocol (lockWhenCondition/unlockWithCondition) is never used with Slock/Xlock.
// Neither kind is re-entrant: Xlock while holding Slock on the same lock waits for ever.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

class VLock {
 public:
  // `name` is a constant text that must outlive the lock (it is not copied).
  explicit VLock(const char* name);
  // Writes "+++ '<name>' is released locked" when the lock is still held or has shared holders.
  ~VLock();
  VLock(const VLock&) = delete;
  VLock& operator=(const VLock&) = delete;

  const char* name() const { return name_; }

  // Plain mutex use (std::lock_guard<VLock>), any condition.
  void lock();
  void unlock();
  bool try_lock();

  // Private condition protocols.
  void lockWhenCondition(int condition);
  // Gives up after `timeout`; returns false (and holds nothing) then.
  bool lockWhenCondition(int condition, std::chrono::milliseconds timeout);
  void unlockWithCondition(int condition);
  int condition() const;  // a snapshot; meaningful while the lock is held

  // Shared/exclusive protocol with writer preference: a waiting writer blocks new readers.
  void Slock();
  void Sunlock();
  void Xlock();
  void Xunlock();
  std::int32_t sharedHolders() const;  // a snapshot, for diagnostics and tests
  std::size_t waitingThreads() const;  // queued in lock/lockWhenCondition/Xlock; a snapshot

  // Writes "+++ VLock <name> has not been released".
  void report() const;

  // Pool diagnostics. Close() lists every lock still alive and ends the pool; locks destroyed
  // afterwards are not reported any more. Called once, near the end of shutdown.
  static void Close();
  static std::size_t BusyLocks();
  // Locks that can still be created before the pool reports "no more free locks" and grows
  // by another set of 10.
  static std::size_t FreeLocks();
  // When non-zero, creation and release of locks are traced on the console.
  static void SetTraceLocks(std::uint16_t trace);

 private:
  // A thread waiting for the lock (any condition, or one condition). The lock is handed to
  // the first eligible waiter when it is released, so a thread that locks in a tight loop
  // cannot starve the others (the log writer behind its callers, for example).
  struct Waiter {
    int condition;
    bool granted = false;
  };
  static constexpr int kAnyCondition = -2147483647 - 1;

  void acquire(std::unique_lock<std::mutex>& state, int condition);  // mutex_ held
  void release(std::unique_lock<std::mutex>& state);                 // mutex_ held; unlocks it
  bool grantNext();                                                  // mutex_ held

  const char* name_;                 // not owned; constant text
  mutable std::mutex mutex_;         // guards the fields below
  std::condition_variable changed_;  // any change of held_, condition_ or a grant
  bool held_ = false;                // the condition lock's own mutex is taken
  int condition_ = 0;
  std::int32_t sCounter_ = 0;     // current shared holders
  std::vector<Waiter*> waiters_;  // in arrival order; the nodes live on their threads
};

// Pairs Slock with Sunlock on every exit path.
class VSharedGuard {
 public:
  [[nodiscard]] explicit VSharedGuard(VLock& lock) : lock_(lock) { lock_.Slock(); }
  ~VSharedGuard() { lock_.Sunlock(); }
  VSharedGuard(const VSharedGuard&) = delete;
  VSharedGuard& operator=(const VSharedGuard&) = delete;

 private:
  VLock& lock_;
};

// Pairs Xlock with Xunlock on every exit path.
class VExclusiveGuard {
 public:
  [[nodiscard]] explicit VExclusiveGuard(VLock& lock) : lock_(lock) { lock_.Xlock(); }
  ~VExclusiveGuard() { lock_.Xunlock(); }
  VExclusiveGuard(const VExclusiveGuard&) = delete;
  VExclusiveGuard& operator=(const VExclusiveGuard&) = delete;

 private:
  VLock& lock_;
};

// Suspends the calling thread for that many milliseconds (nothing for 0 or less).
void DelayThreadInMilliseconds(int milliseconds);
