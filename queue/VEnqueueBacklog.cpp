#include "queue/VEnqueueBacklog.h"

#include <chrono>
#include <utility>

#include "queue/VTempFile.h"

namespace {

// A room check that missed its wake-up (a message removed without roomFreed) is made again
// after this long anyway.
constexpr std::chrono::milliseconds kRecheckRoom{500};

}  // namespace

VEnqueueBacklog::VEnqueueBacklog(std::size_t openFiles) : openFiles_(openFiles) {}

VEnqueueBacklog::~VEnqueueBacklog() = default;

void VEnqueueBacklog::putPrevious(const std::vector<std::uint32_t>& fileIDs) {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    previous_.insert(previous_.end(), fileIDs.begin(), fileIDs.end());
  }
  changed_.notify_all();
}

bool VEnqueueBacklog::put(std::unique_ptr<VTempFile> file) {
  std::unique_ptr<VTempFile> released;  // closed outside the lock
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (stopped_) {
      released = std::move(file);
      return false;
    }
    if (waitingIDs_.empty() && opened_.size() < openFiles_) {
      opened_.push_back(std::move(file));
    } else {
      // The file is complete on disk under its ID: the object (its buffer and descriptor)
      // is not needed until the enqueuer gets to it.
      waitingIDs_.push_back(file->getFileID());
      released = std::move(file);
    }
  }
  changed_.notify_all();
  return true;
}

std::optional<VEnqueueBacklog::Entry> VEnqueueBacklog::take(const RoomCheck& hasRoom) {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (stopped_) {
      return std::nullopt;
    }
    const bool waiting = !previous_.empty() || !opened_.empty() || !waitingIDs_.empty();
    if (waiting && hasRoom()) {
      break;
    }
    if (waiting) {
      changed_.wait_for(lock, kRecheckRoom);
    } else {
      changed_.wait(lock);
    }
  }
  Entry entry;
  if (!previous_.empty()) {
    entry.fileID = previous_.front();
    previous_.pop_front();
  } else if (!opened_.empty()) {
    entry.file = std::move(opened_.front());
    entry.fileID = entry.file->getFileID();
    opened_.pop_front();
  } else {
    entry.fileID = waitingIDs_.front();
    waitingIDs_.pop_front();
  }
  ++inHand_;
  return entry;
}

void VEnqueueBacklog::handedOver() {
  std::lock_guard<std::mutex> guard(mutex_);
  if (inHand_ > 0) {
    --inHand_;
  }
}

void VEnqueueBacklog::roomFreed() {
  // Taken and released so that a take between its room check and its wait cannot miss this.
  { std::lock_guard<std::mutex> guard(mutex_); }
  changed_.notify_all();
}

void VEnqueueBacklog::stop() {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    stopped_ = true;
  }
  changed_.notify_all();
}

std::size_t VEnqueueBacklog::count() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return previous_.size() + opened_.size() + waitingIDs_.size() + inHand_;
}

std::size_t VEnqueueBacklog::previousCount() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return previous_.size();
}
