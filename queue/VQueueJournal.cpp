/*
 * Holds the queue journal's ring and puts records into it. `reserve` picks each record's place and
 * queues an `Entry` under `mutex_`, and the record's bytes are then written outside the lock.
 * `markWritten` moves `writtenThrough_` along the run of written entries, and `flush` waits on
 * that run before the shared fdatasync. `settle`, `cancel` and `forget` tell the checkpoint which
 * records no longer need replay. `used_` and `setAside_` count the ring bytes taken by uncovered
 * entries and by done records still to come, so every message's done record is sure to fit.
 */
#include "queue/VQueueJournal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <utility>

#include "core/VCRC32C.h"
#include "core/VFiles.h"
#include "core/VLog.h"
#include "core/VServer.h"
#include "queue/VQueueJournal_private.h"
#include "queue/VTempFile.h"

namespace {

// The real calls: fdatasync for the journal, syncfs for the file system, and no replay hook.
const VQueueJournalIO kRealJournalIO{&::fdatasync, &::syncfs, nullptr};
// Null selects `kRealJournalIO`; `setIO` stores a table here that the caller keeps alive.
std::atomic<const VQueueJournalIO*> theJournalIO{nullptr};

// The flush in force when it is called, so that a test may replace it on an open journal.
int FlushJournalNow(int fd) {
  return JournalIO().flushJournal(fd);
}

}  // namespace

const VQueueJournalIO& JournalIO() {
  const VQueueJournalIO* io = theJournalIO.load();
  return io != nullptr ? *io : kRealJournalIO;
}

bool WriteJournalBytes(int fd, std::uint64_t offset, std::string_view first,
                       std::string_view second) {
  std::size_t done = 0;
  const std::size_t total = first.size() + second.size();
  while (done < total) {
    iovec parts[2];
    int count = 0;
    if (done < first.size()) {
      parts[count++] = {const_cast<char*>(first.data()) + done, first.size() - done};
    }
    // Bytes of `second` already written, once `first` is done: with `first` 10 bytes, `second` 20
    // and `done` 15, `first` is skipped and the write resumes 5 bytes into `second`.
    const std::size_t inSecond = done > first.size() ? done - first.size() : 0;
    if (!second.empty()) {
      parts[count++] = {const_cast<char*>(second.data()) + inSecond, second.size() - inSecond};
    }
    const ssize_t written = ::pwritev(fd, parts, count, static_cast<off_t>(offset + done));
    if (written < 0 && errno == EINTR) {
      continue;
    }
    // A write of zero bytes counts as failure, or the loop could spin forever.
    if (written <= 0) {
      return false;
    }
    done += static_cast<std::size_t>(written);
  }
  return true;
}

void VQueueJournal::setIO(const VQueueJournalIO* io) {
  theJournalIO.store(io);
}

// `writtenThrough_` starts equal to `nextSequence_` because no entries are outstanding; `entries_`
// starts empty with `used_` 0, since the checkpoint covers everything before `head_`.
VQueueJournal::VQueueJournal(std::string queueDirectory, VFileDescriptor file, std::uint64_t size,
                             const VJournalCheckpoint& checkpoint)
    : queueDirectory_(std::move(queueDirectory)),
      file_(std::move(file)),
      size_(size),
      flush_(JoinPath(queueDirectory_, journalFileName), "journal flush", &FlushJournalNow),
      head_(checkpoint.tailOffset),
      nextSequence_(checkpoint.tailSequence),
      writtenThrough_(checkpoint.tailSequence),
      checkpointCounter_(checkpoint.counter) {
  // Every flush goes through `JournalIO()` on the descriptor already open, so a replaced
  // `flushJournal` applies at once.
  flush_.setSingleFileFunction(&FlushJournalNow);
  flush_.useOpenFile(file_.get());
}

// Stops and joins the checkpoint thread before the final checkpoint, so two checkpoints never run
// at the same time.
VQueueJournal::~VQueueJournal() {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    stopCheckpoints_ = true;
  }
  wakeCheckpoint_.notify_all();
  if (checkpointThread_.joinable()) {
    checkpointThread_.join();
  }
  // A clean stop leaves nothing to replay.
  if (!broken_) {
    (void)checkpoint();
  }
}

bool VQueueJournal::removed() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return removed_;
}

bool VQueueJournal::noticeRemoval() {
  struct stat info {};
  // If `fstat` fails, the file counts as still present.
  const bool gone = ::fstat(file_.get(), &info) == 0 && info.st_nlink == 0;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (!gone || removed_) {
      return removed_;
    }
    removed_ = true;
    broken_ = true;
  }
  // Waiters in `flush` wake on `broken_` and return an error.
  written_.notify_all();  // appenders waiting for their turn take the old way
  TempFileLog(1,
              "the queue journal was removed: messages are stored without it until the next "
              "start, which makes it anew");
  VFileDescriptor directory(::open(queueDirectory_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!directory || JournalIO().flushFileSystem(directory.get()) != 0) {
    TempFileLog(0, "queue flush after the journal's removal failed. %e", errno);
  }
  return true;
}

std::uint64_t VQueueJournal::largestMessage() const {
  // One eighth of the data area, so a single message never takes most of the ring.
  return (size_ - kJournalDataStart) / 8;
}

std::uint64_t VQueueJournal::usedBytes() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return used_ + setAside_;
}

VQueueJournal::Entry* VQueueJournal::findEntry(std::uint64_t sequence) {
  if (entries_.empty() || sequence < entries_.front().sequence) {
    return nullptr;
  }
  // Entries hold consecutive sequences, so the index is a difference: with the front at 40,
  // sequence 43 is at index 3.
  const std::uint64_t index = sequence - entries_.front().sequence;
  return index < entries_.size() ? &entries_[index] : nullptr;
}

std::optional<std::uint64_t> VQueueJournal::reserve(VJournalRecordType type, std::uint32_t fileID,
                                                    std::uint64_t payloadLength,
                                                    std::uint64_t extra) {
  if (broken_) {
    return std::nullopt;
  }
  // The ring's capacity is the file without its header and checkpoint slots.
  const std::uint64_t capacity = size_ - kJournalDataStart;
  const std::uint64_t span = JournalRecordSpan(payloadLength);
  std::uint64_t offset = head_;
  std::uint64_t waste = 0;
  // With `size_` 1000, `head_` 950 and a span of 80, the record would end at 1030: the 50 bytes
  // left are wasted and the record goes to `kJournalDataStart`.
  if (offset + span > size_) {
    waste = size_ - offset;  // the record may not cross the end: the ring goes on at the start
    offset = kJournalDataStart;
  }
  // `extra` keeps room for the record's later done record, so that one can never fail for space.
  if (used_ + setAside_ + waste + span + extra > capacity) {
    return std::nullopt;
  }
  // A tail too small for a header gets no wrap record; its bytes are charged to the next entry's
  // span instead.
  if (waste >= kJournalHeaderSize) {
    // A wrap record tells the scan to go on at the start (with less room, it knows).
    const std::uint64_t sequence = nextSequence_++;
    const std::string wrap =
        EncodeJournalHeader(VJournalRecordType::kWrap, 0, sequence, 0, CRC32C({}));
    if (!WriteJournalBytes(file_.get(), head_, wrap, {})) {
      TempFileLog(0, "the queue journal could not be written. %e", errno);
      broken_ = true;
      return std::nullopt;
    }
    // A wrap entry is written and settled at once, so it never holds back `writtenThrough_` or a
    // checkpoint.
    entries_.push_back(
        {sequence, waste, kJournalDataStart, 0, VJournalRecordType::kWrap, true, true, false});
    used_ += waste;
    waste = 0;
  }
  const std::uint64_t sequence = nextSequence_++;
  std::uint64_t end = offset + span;
  // The next record could not even fit its header here, so the rest of the file is charged to this
  // record.
  if (end + kJournalHeaderSize > size_) {
    end = kJournalDataStart;  // no record fits after it: the next one starts at the beginning
    waste += size_ - (offset + span);
  }
  entries_.push_back({sequence, span + waste, end, fileID, type, false, false, false});
  used_ += span + waste;
  head_ = end;
  return offset;
}

void VQueueJournal::markWritten(std::uint64_t sequence, bool ok) {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (Entry* entry = findEntry(sequence)) {
      entry->written = true;
    }
    if (!ok) {
      broken_ = true;
    }
    // Moves past each entry in sequence that is written; one unwritten entry stops the run, even
    // if later ones are done.
    for (Entry* next = findEntry(writtenThrough_); next != nullptr && next->written;
         next = findEntry(writtenThrough_)) {
      ++writtenThrough_;
    }
  }
  written_.notify_all();
}

void VQueueJournal::writeSmallRecord(VJournalRecordType type, std::uint32_t fileID) {
  if (broken_) {
    return;  // nothing more goes into it (and saying so for every message helps nobody)
  }
  // Callers have just released this record's set-aside, so the reserve needs no `extra`.
  const std::optional<std::uint64_t> offset = reserve(type, fileID, 0, 0);
  if (!offset) {
    TempFileLog(1, "%f: no room in the queue journal for its done record", fileID);
    return;
  }
  // `reserve` just assigned this sequence, so `findEntry` finds the entry it pushed.
  const std::uint64_t sequence = nextSequence_ - 1;
  const std::string header = EncodeJournalHeader(type, fileID, sequence, 0, CRC32C({}));
  Entry* entry = findEntry(sequence);
  if (!WriteJournalBytes(file_.get(), *offset, header, {})) {
    TempFileLog(0, "the queue journal could not be written. %e", errno);
    broken_ = true;
  }
  // The entry is marked written even after a failed write, so it never blocks later records;
  // `broken_` stops appends.
  entry->written = true;
  entry->settled = true;
  for (Entry* next = findEntry(writtenThrough_); next != nullptr && next->written;
       next = findEntry(writtenThrough_)) {
    ++writtenThrough_;
  }
}

std::optional<VQueueJournal::Ticket> VQueueJournal::append(std::uint32_t fileID, int fd,
                                                           std::uint64_t length) {
  if (length > largestMessage()) {
    return std::nullopt;
  }
  std::string payload(length, '\0');
  // The whole file is read before the lock is taken; a file shorter than `length` (a read of zero)
  // gives nullopt.
  for (std::size_t done = 0; done < payload.size();) {
    const ssize_t got =
        ::pread(fd, payload.data() + done, payload.size() - done, static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      return std::nullopt;  // the old way reports the file's trouble
    }
    done += static_cast<std::size_t>(got);
  }
  const std::uint32_t payloadCRC = CRC32C(payload);
  std::uint64_t offset = 0;
  Ticket ticket{0, fileID};
  {
    std::lock_guard<std::mutex> guard(mutex_);
    const std::optional<std::uint64_t> place =
        reserve(VJournalRecordType::kMessage, fileID, length, kDoneSetAside);
    if (!place) {
      return std::nullopt;
    }
    offset = *place;
    ticket.sequence = nextSequence_ - 1;
    findEntry(ticket.sequence)->doneSetAside = true;
    setAside_ += kDoneSetAside;
    // The newest record of an ID wins, so `cancel` and `forget` reach the latest one.
    liveIDs_[fileID] = ticket.sequence;
  }
  const std::string header =
      EncodeJournalHeader(VJournalRecordType::kMessage, fileID, ticket.sequence,
                          static_cast<std::uint32_t>(length), payloadCRC);
  const bool ok = WriteJournalBytes(file_.get(), offset, header, payload);
  if (!ok) {
    TempFileLog(0, "%f: the queue journal could not be written. %e", fileID, errno);
  }
  // Called even on failure, so waiters for later records are not left waiting forever.
  markWritten(ticket.sequence, ok);
  return ticket;
}

VStatus VQueueJournal::flush(const Ticket& ticket) {
  {
    std::unique_lock<std::mutex> guard(mutex_);
    // A scan stops at the first record not whole: this one is durable only with all before it.
    written_.wait(guard, [&] { return writtenThrough_ > ticket.sequence || broken_; });
    if (broken_) {
      return VStatus::Error("the queue journal could not be written");
    }
  }
  VStatus flushed = flush_.flush();
  // A flush of a removed file succeeds and keeps nothing: this message takes the old way.
  return noticeRemoval() ? VStatus::Error("the queue journal was removed") : flushed;
}

void VQueueJournal::settle(const Ticket& ticket) {
  bool wake = false;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (Entry* entry = findEntry(ticket.sequence)) {
      entry->settled = true;
    }
    // A checkpoint is requested once the ring is more than half used, and only once until a
    // checkpoint clears `checkpointWanted_`.
    wake = used_ + setAside_ > (size_ - kJournalDataStart) / 2 && !checkpointWanted_;
    checkpointWanted_ = checkpointWanted_ || wake;
  }
  if (wake) {
    wakeCheckpoint_.notify_all();
  }
}

void VQueueJournal::cancel(const Ticket& ticket) {
  std::lock_guard<std::mutex> guard(mutex_);
  Entry* entry = findEntry(ticket.sequence);
  if (entry == nullptr) {
    return;
  }
  entry->settled = true;
  // Only a record still holding its set-aside needs a done record; the check also keeps a second
  // cancel from writing another.
  if (entry->doneSetAside) {
    entry->doneSetAside = false;
    setAside_ -= kDoneSetAside;
    // A newer append of the same ID keeps its own mapping.
    if (const auto live = liveIDs_.find(ticket.fileID);
        live != liveIDs_.end() && live->second == ticket.sequence) {
      liveIDs_.erase(live);
    }
    // `setAside_` is lowered first so that `reserve` finds the released room.
    writeSmallRecord(VJournalRecordType::kDone, ticket.fileID);
  }
}

void VQueueJournal::forget(std::uint32_t fileID) {
  std::lock_guard<std::mutex> guard(mutex_);
  const auto live = liveIDs_.find(fileID);
  if (live == liveIDs_.end()) {
    return;  // covered by a checkpoint (or never journaled): as without a journal
  }
  Entry* entry = findEntry(live->second);
  liveIDs_.erase(live);
  // A missing entry or one without set-aside needs no done record.
  if (entry == nullptr || !entry->doneSetAside) {
    return;
  }
  entry->doneSetAside = false;
  setAside_ -= kDoneSetAside;
  writeSmallRecord(VJournalRecordType::kDone, fileID);
}
