#pragma once
// VQueueJournal: the queue's journal, "queue.journal" in the queue directory (layout in
// VJournalRecord.h). A submitted message is appended to it whole (envelope and text, the
// bytes of its "msg" file), and one fdatasync of the journal, shared by every session that
// appended meanwhile, makes it durable; its queue file is then renamed to "msg" without a
// flush of its own, and the sender gets 250. A checkpoint thread later makes the queue files
// durable with one syncfs and records that in the journal's checkpoint slot, so the space of
// the records it covers is used again. At start, replay writes out again every message whose
// record is past the checkpoint and whose queue file is missing or not whole.
//
// Ordering rules that the durability argument (docs/architecture.md) rests on:
//  - A record's fdatasync waits until every record before it in the ring is written: a scan
//    stops at the first record that is not whole, so nothing acknowledged may lie behind one.
//  - The checkpoint covers only a prefix of records whose files were renamed (or that need no
//    file) before its syncfs started, and their space is reused only once the checkpoint slot
//    naming the new tail is itself durable.
//  - A message removed from the queue before a checkpoint covered it gets a "done" record
//    (space for it is set aside when the message is appended), so replay skips it.
//
// Threads: any session thread may append; the dequeuer calls forget; one checkpoint thread.
// Guarded by its own mutex; the file I/O of an append happens outside it.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "core/VFileDescriptor.h"
#include "core/VStatus.h"
#include "queue/VJournalRecord.h"
#include "queue/VTempFileGroupFlush.h"

// The journal's I/O that tests replace (0 or -1 with errno).
struct VQueueJournalIO {
  int (*flushJournal)(int fd);     // fdatasync
  int (*flushFileSystem)(int fd);  // syncfs of the queue's file system
  // Called by replay after each queue file it wrote; false stops replay there, as a crash
  // would (tests only).
  bool (*replayedFile)(std::uint32_t fileID);
};

class VQueueJournal {
 public:
  // A message appended and not yet settled; from append to settle or cancel.
  struct Ticket {
    std::uint64_t sequence = 0;
    std::uint32_t fileID = 0;
  };
  struct ReplayResult {
    std::size_t records = 0;   // message records past the checkpoint
    std::size_t written = 0;   // of those, queue files written out again
    std::size_t done = 0;      // skipped: removed from the queue (or refused) before
    std::size_t complete = 0;  // already stored whole
  };

  // Ring bytes set aside per message record for its done record (a wrap's waste included).
  static constexpr std::uint64_t kDoneSetAside = 2 * kJournalHeaderSize;

  ~VQueueJournal();
  VQueueJournal(const VQueueJournal&) = delete;
  VQueueJournal& operator=(const VQueueJournal&) = delete;

  // ---- Start (VQueueJournal_Replay.cpp) --------------------------------------------------

  // Replays "queue.journal" of `queueDirectory` if there is one, then opens it for appending,
  // made anew at `size` bytes when it is missing or of another size. `size` 0 replays, deletes
  // the journal and returns nullptr (the journal is off). A journal that cannot be made or
  // opened also gives nullptr, with a log line: the queue then works with two flushes per
  // message. A replay that fails sets `failed` (and logs why): its records stay for the next
  // start, and the queue must not start without them.
  static std::unique_ptr<VQueueJournal> Open(const std::string& queueDirectory, std::uint64_t size,
                                             bool& failed, ReplayResult* replayed = nullptr);
  // Only replays: what Open does first (tests).
  static VResult<ReplayResult> Replay(const std::string& queueDirectory);

  // ---- Appending (VQueueJournal.cpp) -----------------------------------------------------

  // Copies the `length` bytes of the file `fd` (the queue file `fileID`, all written) into the
  // journal. nullopt when it does not fit (or is larger than largestMessage()) or the journal
  // broke: the caller then makes its file durable the old way.
  std::optional<Ticket> append(std::uint32_t fileID, int fd, std::uint64_t length);
  // Returns once the ticket's record, and every record before it, is durable; an error fails
  // everybody who shared the flush.
  VStatus flush(const Ticket& ticket);
  // The ticket's queue file has its "msg" name: a checkpoint may now cover the record.
  void settle(const Ticket& ticket);
  // The message was refused after all (the sender gets 451): a done record keeps replay
  // from storing it, and the record needs no file.
  void cancel(const Ticket& ticket);
  // The queue file `fileID` left the queue: if its record is not yet covered by a
  // checkpoint, a done record (not flushed) keeps replay from bringing it back.
  void forget(std::uint32_t fileID);

  // True once the journal's file was found removed (by hand, or by a restore while the
  // server ran): nothing more is appended, and each message is made durable the old way until
  // the next start makes the journal anew.
  bool removed() const;

  std::uint64_t largestMessage() const;
  std::uint64_t flushCount() const { return flush_.flushCount(); }
  // Callers waiting for a journal flush that has not started yet (tests).
  std::size_t waitingFlushes() const { return flush_.joinedCount(); }
  // Bytes of the ring in use (records not yet covered, and space set aside for done records).
  std::uint64_t usedBytes() const;

  // ---- Checkpoint (VQueueJournal_Checkpoint.cpp) -----------------------------------------

  // Covers the longest run of settled records: syncfs, then the checkpoint slot, flushed.
  // Returns how many records it covered; an error leaves everything as it was.
  VResult<std::size_t> checkpoint();
  // The background thread: a checkpoint every `intervalMilliseconds`, and as soon as the
  // ring is half full. Stopped by the destructor.
  void startCheckpoints(int intervalMilliseconds);

  static void setIO(const VQueueJournalIO* io);  // nullptr: the real calls

 private:
  struct Entry {
    std::uint64_t sequence;
    std::uint64_t span;  // ring bytes from the end of the entry before, wasted ones included
    std::uint64_t end;   // offset after the record
    std::uint32_t fileID;
    VJournalRecordType type;
    bool written;
    bool settled;
    bool doneSetAside;  // space for a done record is reserved for it
  };

  VQueueJournal(std::string queueDirectory, VFileDescriptor file, std::uint64_t size,
                const VJournalCheckpoint& checkpoint);
  // Reserves the ring space of a record of `payloadLength` bytes (writing a wrap record when
  // the file's end comes first) and queues its entry. Under mutex_. nullopt when it does not
  // fit beside the records not yet covered and the space set aside.
  std::optional<std::uint64_t> reserve(VJournalRecordType type, std::uint32_t fileID,
                                       std::uint64_t payloadLength, std::uint64_t extra);
  // Writes a record with no payload at once (done records). Under mutex_.
  void writeSmallRecord(VJournalRecordType type, std::uint32_t fileID);
  Entry* findEntry(std::uint64_t sequence);  // under mutex_
  void markWritten(std::uint64_t sequence, bool ok);
  VStatus writeCheckpointSlot(const VJournalCheckpoint& checkpoint);
  // Looks at the file's link count. The first time it finds the file removed, stops the
  // journal, logs it and flushes the queue's file system, so that the messages acknowledged
  // through the removed file stay durable. Returns removed(). Not under mutex_.
  bool noticeRemoval();
  void checkpointLoop(int intervalMilliseconds);

  const std::string queueDirectory_;
  VFileDescriptor file_;
  const std::uint64_t size_;
  VTempFileGroupFlush flush_;  // fdatasync of the journal, shared

  mutable std::mutex mutex_;
  std::condition_variable written_;                           // an entry got written
  std::deque<Entry> entries_;                                 // past the tail, in sequence order
  std::unordered_map<std::uint32_t, std::uint64_t> liveIDs_;  // ID -> its record past the tail
  std::uint64_t head_;                                        // where the next record goes
  std::uint64_t nextSequence_;
  std::uint64_t writtenThrough_;  // every record before this sequence is written
  std::uint64_t used_ = 0;        // ring bytes of entries_
  std::uint64_t setAside_ = 0;    // for done records still to come
  std::uint64_t checkpointCounter_;
  bool broken_ = false;   // a write to the journal failed: nothing more is appended
  bool removed_ = false;  // guarded by mutex_; the file is gone (broken_ is set too)

  std::mutex checkpointMutex_;  // one checkpoint at a time
  std::condition_variable wakeCheckpoint_;
  bool stopCheckpoints_ = false;   // guarded by mutex_
  bool checkpointWanted_ = false;  // guarded by mutex_
  std::thread checkpointThread_;
};
