// VQueueJournal (Checkpoint): making the queue files durable in the background, so that the
// journal's space can be used again.

#include "queue/VQueueJournal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "core/VFileDescriptor.h"
#include "core/VLog.h"
#include "queue/VQueueJournal_private.h"
#include "queue/VTempFile.h"

VStatus VQueueJournal::writeCheckpointSlot(const VJournalCheckpoint& checkpoint) {
  const std::string slot = EncodeJournalCheckpoint(checkpoint);
  if (!WriteJournalBytes(file_.get(), kJournalSlotOffsets[checkpoint.counter % 2], slot, {})) {
    return VStatus::Error(std::string("journal checkpoint not written: ") + std::strerror(errno));
  }
  return flush_.flush();
}

VResult<std::size_t> VQueueJournal::checkpoint() {
  if (noticeRemoval()) {
    return std::size_t{0};  // its records are gone with it; the removal flushed the queue
  }
  std::lock_guard<std::mutex> one(checkpointMutex_);
  VJournalCheckpoint covered;
  std::size_t count = 0;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    // Only a run of settled records from the tail on: a record whose file is still being
    // renamed must stay replayable.
    while (count < entries_.size() && entries_[count].settled) {
      ++count;
    }
    if (count == 0) {
      return std::size_t{0};
    }
    const Entry& last = entries_[count - 1];
    covered = {checkpointCounter_ + 1, last.end, last.sequence + 1, size_};
  }
  // Every file settled above was renamed before this call: one flush of the file system makes
  // their data and names durable.
  VFileDescriptor directory(::open(queueDirectory_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!directory || JournalIO().flushFileSystem(directory.get()) != 0) {
    return VStatus::Error(std::string("queue flush for the journal checkpoint failed: ") +
                          std::strerror(errno));
  }
  if (VStatus written = writeCheckpointSlot(covered); !written.ok()) {
    return written;
  }
  // Only now, with the new tail durable, may the space before it be written over.
  std::lock_guard<std::mutex> guard(mutex_);
  for (std::size_t i = 0; i < count; ++i) {
    const Entry& entry = entries_.front();
    used_ -= entry.span;
    if (entry.doneSetAside) {
      setAside_ -= kDoneSetAside;
    }
    if (const auto live = liveIDs_.find(entry.fileID); entry.type == VJournalRecordType::kMessage &&
                                                       live != liveIDs_.end() &&
                                                       live->second == entry.sequence) {
      liveIDs_.erase(live);
    }
    entries_.pop_front();
  }
  checkpointCounter_ = covered.counter;
  checkpointWanted_ = false;
  return count;
}

void VQueueJournal::startCheckpoints(int intervalMilliseconds) {
  checkpointThread_ =
      std::thread([this, intervalMilliseconds] { checkpointLoop(intervalMilliseconds); });
}

void VQueueJournal::checkpointLoop(int intervalMilliseconds) {
  std::unique_lock<std::mutex> guard(mutex_);
  while (!stopCheckpoints_) {
    wakeCheckpoint_.wait_for(guard, std::chrono::milliseconds(intervalMilliseconds),
                             [this] { return stopCheckpoints_ || checkpointWanted_; });
    if (stopCheckpoints_) {
      break;
    }
    guard.unlock();
    VResult<std::size_t> done = checkpoint();
    if (!done.ok()) {
      TempFileLog(1, "%s", done.status().text());
    }
    guard.lock();
    if (!done.ok()) {
      checkpointWanted_ = false;  // the next try waits for the interval
    }
  }
}
