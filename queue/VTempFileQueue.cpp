/*
 * Every method that changes state takes lock_ and gives it back through setCondition, so the
 * condition waiters see always matches the queue. get and waitForGettersFinish wait on that
 * condition, and files leaving the queue without a taker go through dropFile. dropFile runs only
 * after the lock is released.
 */
#include "queue/VTempFileQueue.h"

#include <utility>

#include "core/VServer.h"
#include "queue/VTempFile.h"

std::unique_ptr<VTempFileQueue> VTempFileQueue::create(const char* lockName, bool deleteUnused) {
  return std::unique_ptr<VTempFileQueue>(new VTempFileQueue(lockName, deleteUnused));
}

VTempFileQueue::VTempFileQueue(const char* lockName, bool deleteUnused)
    : lock_(lockName), deleteAllUnused_(deleteUnused) {}

VTempFileQueue::~VTempFileQueue() {
  if (!files_.empty()) {
    ConsoleLine("+++ Temp file queue released non-empty");
  }
  while (!files_.empty()) {
    std::unique_ptr<VTempFile> file = std::move(files_.front());
    files_.pop_front();
    dropFile(std::move(file));
  }
}

// Example: not stopped with 2 files gives 1. Stopped with one registered getter gives 1, so that
// getter wakes and gets nullptr. Stopped with none gives 2, which releases waitForGettersFinish.
void VTempFileQueue::setCondition() {
  int condition = 0;
  if (!stopGet_.load()) {
    condition = files_.empty() ? 0 : 1;
  } else {
    condition = nGetters_ > 0 ? 1 : 2;
  }
  lock_.unlockWithCondition(condition);
}

void VTempFileQueue::dropFile(std::unique_ptr<VTempFile> file) const {
  if (file == nullptr) {
    return;
  }
  if (deleteAllUnused_) {
    VTempFile::discard(std::move(file));
  }
  // Otherwise the object is simply released; its file stays on disk.
}

void VTempFileQueue::put(std::unique_ptr<VTempFile> file) {
  lock_.lock();
  // Checked under the lock; a refused file is dropped only after the lock is released.
  if (stopPut_.load()) {
    lock_.unlock();
    dropFile(std::move(file));
    return;
  }
  files_.push_back(std::move(file));
  counter_.store(files_.size(), std::memory_order_relaxed);
  setCondition();
}

std::unique_ptr<VTempFile> VTempFileQueue::get() {
  // Returns before locking, so a getter arriving after abortGetters never waits.
  if (stopGet_.load()) {
    return nullptr;
  }
  lock_.lockWhenCondition(1);
  std::unique_ptr<VTempFile> file;
  // Checked again because condition 1 also wakes waiters after abortGetters, when nothing may be
  // taken.
  if (!stopGet_.load() && !files_.empty()) {
    file = std::move(files_.front());
    files_.pop_front();
    counter_.store(files_.size(), std::memory_order_relaxed);
  }
  setCondition();
  return file;
}

void VTempFileQueue::stopPut() {
  stopPut_.store(true);
}

void VTempFileQueue::abortGetters() {
  stopGet_.store(true);
  lock_.lock();
  setCondition();
}

void VTempFileQueue::getterStarted() {
  lock_.lock();
  ++nGetters_;
  setCondition();
}

void VTempFileQueue::getterFinished() {
  lock_.lock();
  --nGetters_;
  setCondition();
}

void VTempFileQueue::waitForGettersFinish() {
  for (;;) {
    lock_.lockWhenCondition(2);
    if (files_.empty()) {
      break;
    }
    std::unique_ptr<VTempFile> file = std::move(files_.front());
    files_.pop_front();
    counter_.store(files_.size(), std::memory_order_relaxed);
    lock_.unlock();  // the condition stays 2
    // Discarding happens without the lock, and the loop relocks for each file.
    dropFile(std::move(file));
  }
  lock_.unlock();
}
