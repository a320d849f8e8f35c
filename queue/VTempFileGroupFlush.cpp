/*
 * Makes one flush serve a batch of concurrent callers. flush() adds the caller to the pending
 * Batch under the mutex. The first waiter that finds no flush running and its own batch still
 * pending closes that batch, runs flushWith without the mutex, then stores the result in the
 * shared Batch and wakes every waiter. Because closing the batch clears pending_, anyone arriving
 * during a flush starts a new batch and waits for the next flush. flushWith picks the descriptor:
 * the file given to useOpenFile, a directory descriptor opened on first use, or the caller's own
 * file.
 */
#include "queue/VTempFileGroupFlush.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

VTempFileGroupFlush::VTempFileGroupFlush(std::string directory, std::string what,
                                         int (*flushFunction)(int))
    : directory_(std::move(directory)), what_(std::move(what)), flushFunction_(flushFunction) {}

void VTempFileGroupFlush::setFlushFunction(int (*flushFunction)(int)) {
  std::lock_guard<std::mutex> guard(mutex_);
  flushFunction_ = flushFunction;
}

void VTempFileGroupFlush::setSingleFileFunction(int (*singleFileFunction)(int)) {
  std::lock_guard<std::mutex> guard(mutex_);
  singleFileFunction_ = singleFileFunction;
}

void VTempFileGroupFlush::useOpenFile(int file) {
  std::lock_guard<std::mutex> guard(mutex_);
  openFile_ = file;
}

std::uint64_t VTempFileGroupFlush::flushCount() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return flushCount_;
}

std::size_t VTempFileGroupFlush::joinedCount() const {
  std::lock_guard<std::mutex> guard(mutex_);
  // Counts only the batch not yet closed, so callers of a flush already running are not included.
  return pending_ != nullptr ? pending_->joined : 0;
}

VStatus VTempFileGroupFlush::flushWith(int (*function)(int), int file) {
  const bool directory = file == kTheDirectory;
  if (directory && openFile_ >= 0) {
    return function(openFile_) == 0 ? VStatus::OK()
                                    : VStatus::Error(what_ + " failed: " + std::strerror(errno));
  }
  if (directory && !directoryFile_.valid()) {
    // A directory, or (for the queue journal) a file.
    directoryFile_.reset(::open(directory_.c_str(), O_RDONLY | O_CLOEXEC));
  }
  const int fd = directory ? directoryFile_.get() : file;
  if (fd >= 0 && function(fd) == 0) {
    return VStatus::OK();
  }
  // Saved before the reset below, so the error text reports the failed open or flush.
  const int error = errno;
  if (directory) {
    directoryFile_.reset();  // reopen next time, in case the descriptor went bad
  }
  return VStatus::Error(what_ + " failed: " + std::strerror(error));
}

VStatus VTempFileGroupFlush::flush(int ownFile) {
  std::unique_lock<std::mutex> guard(mutex_);
  if (pending_ == nullptr) {
    pending_ = std::make_shared<Batch>();
  }
  const std::shared_ptr<Batch> mine = pending_;
  // Only the first joiner's file is kept; it matters only if the batch is still at one caller when
  // it closes.
  if (++mine->joined == 1) {
    mine->soleFile = ownFile;
  }
  while (!mine->done) {
    // A waiter whose batch was closed by another caller falls to the wait and leaves once done is
    // set.
    if (!flushing_ && pending_ == mine) {
      // Close the batch: whoever arrives from now on needs a later flush.
      flushing_ = true;
      pending_ = nullptr;
      // Copied under the lock, so a setter called during the flush affects only later flushes.
      int (*flushFunction)(int) = flushFunction_;
      int (*singleFileFunction)(int) = singleFileFunction_;
      // Example: one caller with ownFile 7 and a single-file function set gets only descriptor 7
      // flushed. Two joiners, or ownFile -1, flush the directory instead.
      const bool alone = mine->joined == 1 && mine->soleFile != -1 && singleFileFunction != nullptr;
      const int soleFile = mine->soleFile;
      guard.unlock();
      VStatus status =
          alone ? flushWith(singleFileFunction, soleFile) : flushWith(flushFunction, kTheDirectory);
      guard.lock();
      mine->status = std::move(status);
      mine->done = true;
      flushing_ = false;
      ++flushCount_;
      finished_.notify_all();
    } else {
      finished_.wait(guard);
    }
  }
  return mine->status;
}
