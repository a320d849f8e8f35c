#pragma once
// VTempFileQueue: a thread-safe first-in-first-out list of queue files. It is the pool of
// ready, empty files (filled by the creator thread, emptied by getFresh) and the list of
// submitted files waiting for the enqueuer.
//
// Every field is guarded by `lock_`, a condition lock whose condition tells waiters what they
// may do: 0 = nothing to take, 1 = a file is available or waiting consumers must wake up,
// 2 = taking has been stopped and no registered consumer is left. The condition is always set
// by one rule (setCondition) when the lock is released. `count` alone is read without it.
//
// A consumer that may block in get() registers first (getterStarted) and unregisters after
// (getterFinished); abortGetters then wakes every registered consumer, and
// waitForGettersFinish returns only once all of them have left.

#include <atomic>
#include <cstddef>
#include <deque>
#include <memory>

#include "core/VLock.h"

class VTempFile;

class VTempFileQueue {
 public:
  // `lockName` is a constant text (it names the lock in diagnostics). With `deleteUnused`,
  // files that nobody takes are discarded (their "tmp" file deleted) rather than released.
  static std::unique_ptr<VTempFileQueue> create(const char* lockName, bool deleteUnused);
  // Writes "+++ Temp file queue released non-empty" when files are still queued; they are
  // then discarded or released as for waitForGettersFinish.
  ~VTempFileQueue();
  VTempFileQueue(const VTempFileQueue&) = delete;
  VTempFileQueue& operator=(const VTempFileQueue&) = delete;

  // Appends at the tail. After stopPut the file is discarded or released instead.
  void put(std::unique_ptr<VTempFile> file);
  // The head file, owned by the caller. Blocks while the queue is empty; nullptr once
  // abortGetters has been called (a waiting consumer must be registered to be woken).
  std::unique_ptr<VTempFile> get();
  std::size_t count() const { return counter_.load(std::memory_order_relaxed); }  // a hint

  void stopPut();
  void abortGetters();
  void getterStarted();
  void getterFinished();
  // Waits until taking has stopped and no registered consumer is left, then discards (or
  // releases) every file still queued.
  void waitForGettersFinish();

 private:
  VTempFileQueue(const char* lockName, bool deleteUnused);
  // Releases `lock_` (held by the caller) with the condition the state calls for.
  void setCondition();
  void dropFile(std::unique_ptr<VTempFile> file) const;

  std::deque<std::unique_ptr<VTempFile>> files_;  // guarded by lock_
  std::atomic<std::size_t> counter_{0};           // written under lock_
  int nGetters_ = 0;                              // guarded by lock_
  VLock lock_;
  const bool deleteAllUnused_;
  std::atomic<bool> stopPut_{false};
  std::atomic<bool> stopGet_{false};
};
