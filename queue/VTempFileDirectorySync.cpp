/*
 * Shares one directory fsync among concurrent callers: a caller joins the open batch, and the
 * first caller free to sync closes that batch and fsyncs outside the mutex for every member. Later
 * arrivals form the next batch, so each caller is covered by an fsync that began after it joined.
 */
#include "queue/VTempFileDirectorySync.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

VTempFileDirectorySync::VTempFileDirectorySync(std::string directory, int (*syncFunction)(int))
    : directory_(std::move(directory)), syncFunction_(syncFunction) {}

void VTempFileDirectorySync::setSyncFunction(int (*syncFunction)(int)) {
  std::lock_guard<std::mutex> guard(mutex_);
  syncFunction_ = syncFunction;
}

std::uint64_t VTempFileDirectorySync::syncCount() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return syncCount_;
}

VStatus VTempFileDirectorySync::sync() {
  std::unique_lock<std::mutex> guard(mutex_);
  if (pending_ == nullptr) {
    pending_ = std::make_shared<Batch>();
  }
  const std::shared_ptr<Batch> mine = pending_;
  while (!mine->done) {
    if (!syncing_ && pending_ == mine) {
      // Close the batch: whoever arrives from now on needs a later fsync.
      syncing_ = true;
      pending_ = nullptr;
      // Copied under the lock: setSyncFunction during an fsync changes only later batches.
      int (*syncFunction)(int) = syncFunction_;
      guard.unlock();
      int fd = -1;
      VStatus status = VStatus::OK();
      // Only the caller that set syncing_ gets here, so the lazily opened descriptor is used by
      // one thread at a time.
      if (!directoryFile_.valid()) {
        directoryFile_.reset(::open(directory_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      }
      fd = directoryFile_.get();
      if (fd < 0 || syncFunction(fd) != 0) {
        status = VStatus::Error(std::string("directory sync failed: ") + std::strerror(errno));
        directoryFile_.reset();  // reopen next time, in case the descriptor went bad
      }
      guard.lock();
      mine->status = std::move(status);
      mine->done = true;
      syncing_ = false;
      ++syncCount_;
      finished_.notify_all();
    } else {
      // Example: B and C join while A syncs; when A's fsync ends, the first to wake syncs for
      // both, giving two fsyncs for three callers.
      finished_.wait(guard);
    }
  }
  // Every member of a batch gets the same status.
  return mine->status;
}
