// The queue journal: its records and scan, replay, the shared flush, the checkpoint, and a
// submit that goes through it.

#include "queue/VQueueJournal.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/VCRC32C.h"
#include "core/VFiles.h"
#include "core/VSettings.h"
#include "queue/VEnvelope.h"
#include "queue/VJournalRecord.h"
#include "queue/VTempFile.h"
#include "tests/support/VTempBase.h"

namespace {

// 64 KiB. The on-disk tests open the journal at this size, and the image below is this many zero
// bytes. That is small enough that 5000-byte messages fill it after a handful of submits, so the
// full-journal test wraps the ring within a few appends per lap.
constexpr std::uint64_t kSmallJournal = 64 * 1024;

// ---- Records and scan --------------------------------------------------------------------

// A journal image in memory: records appended from the data start on.
struct Image {
  // The whole journal file in memory, zero-filled. The area before kJournalDataStart stays zero;
  // records are laid from there on.
  std::string bytes = std::string(kSmallJournal, '\0');
  std::uint64_t end = kJournalDataStart;
  // Starts at 1, as the checkpoint handed to ScanJournal below does. Each add takes the next
  // number, and the stale case lowers it to write a record whose sequence is behind.
  std::uint64_t sequence = 1;

  // Lays down the header (type, file ID, sequence, payload length, CRC32C of the payload) and then
  // the payload at `end`. It advances `end` by JournalRecordSpan, which may exceed header plus
  // payload because of padding, and returns the record's start offset.
  std::uint64_t add(VJournalRecordType type, std::uint32_t fileID, std::string_view payload) {
    const std::uint64_t at = end;
    const std::string header = EncodeJournalHeader(
        type, fileID, sequence++, static_cast<std::uint32_t>(payload.size()), CRC32C(payload));
    bytes.replace(at, header.size(), header);
    bytes.replace(at + header.size(), payload.size(), payload);
    end += JournalRecordSpan(payload.size());
    return at;
  }
  // The reader copies `length` bytes at `offset` out of the image, so the scan sees the image as
  // it would see the file.
  VJournalScan scan() const {
    return ScanJournal(
        [this](std::uint64_t offset, std::size_t length, char* out) {
          // A read reaching past the image fails, as a short read of the file would.
          if (offset + length > bytes.size()) {
            return false;
          }
          bytes.copy(out, length, offset);
          return true;
        },
        bytes.size(), {1, kJournalDataStart, 1, bytes.size()});
  }
};

// Three records are laid down. Each case then scans a changed copy of `whole`: torn at every
// length, single bits flipped, or a stale record appended.
TEST(VJournalRecordTest, AScanStopsAtTheFirstRecordCutShortDamagedOrFromAnEarlierLap) {
  Image image;
  image.add(VJournalRecordType::kMessage, 11, "first message\r\n");
  image.add(VJournalRecordType::kDone, 11, "");
  const std::uint64_t lastStart = image.add(VJournalRecordType::kMessage, 12, "second one\r\n");
  const std::uint64_t lastEnd = image.end;
  // Kept untouched so every case below starts from the same three-record image.
  const Image whole = image;
  {
    const VJournalScan scan = whole.scan();
    ASSERT_EQ(scan.records.size(), 3u);
    EXPECT_EQ(scan.records[0].payload, "first message\r\n");
    EXPECT_EQ(scan.records[1].type, VJournalRecordType::kDone);
    EXPECT_EQ(scan.records[2].fileID, 12u);
    // The end is where the next append would go, and the next sequence is 4 because the three
    // records took 1, 2 and 3.
    EXPECT_EQ(scan.endOffset, lastEnd);
    EXPECT_EQ(scan.nextSequence, 4u);
  }
  // A crash mid-append: the last record written up to every length short of whole.
  for (std::uint64_t cut = lastStart; cut < lastEnd; ++cut) {
    // Zeroing from `cut` to the record's end leaves only the bytes before `cut` on disk, as after
    // a crash during the write.
    Image torn = whole;
    std::fill(torn.bytes.begin() + static_cast<std::ptrdiff_t>(cut),
              torn.bytes.begin() + static_cast<std::ptrdiff_t>(lastEnd), '\0');
    const VJournalScan scan = torn.scan();
    // Padding after the payload is not covered, and zero anyway.
    const bool stillWhole = cut >= lastStart + kJournalHeaderSize + 12;
    // The payload "second one\r\n" is 12 bytes. Once `cut` is at header size + 12 or later, only
    // zero padding is cleared and the record still checks. At header size + 11 the final '\n' is
    // lost, the CRC no longer matches, and the scan keeps two records.
    EXPECT_EQ(scan.records.size(), stillWhole ? 3u : 2u) << "cut at " << cut - lastStart;
    // For a torn record the end falls back to its start, so the next append writes over it.
    EXPECT_EQ(scan.endOffset, stillWhole ? lastEnd : lastStart) << "cut at " << cut - lastStart;
  }
  // Any flipped bit in the last record's header or payload.
  for (std::uint64_t at = lastStart; at < lastStart + kJournalHeaderSize + 12; ++at) {
    // Each of the 8 bits of every header and payload byte is tried alone. Every single-bit change
    // must make the scan drop the last record while keeping the first two.
    for (int bit = 0; bit < 8; ++bit) {
      Image flipped = whole;
      flipped.bytes[at] = static_cast<char>(flipped.bytes[at] ^ (1 << bit));
      EXPECT_EQ(flipped.scan().records.size(), 2u) << "byte " << at - lastStart << " bit " << bit;
    }
  }
  // A whole record of an earlier lap (its sequence is behind) after the live ones.
  Image stale = whole;
  // The appended record at lastEnd carries sequence 2 while the scan expects 4. It is treated as
  // left from an earlier lap and not counted.
  stale.sequence = 2;
  stale.add(VJournalRecordType::kMessage, 99, "left from before\r\n");
  EXPECT_EQ(stale.scan().records.size(), 3u);
}

TEST(VJournalRecordTest, TheValidCheckpointSlotWithTheHigherCounterIsInForce) {
  const std::string older = EncodeJournalCheckpoint({4, 8192, 40, kSmallJournal});
  const std::string newer = EncodeJournalCheckpoint({5, 9000, 47, kSmallJournal});
  std::string torn = newer;
  // One flipped bit in the encoded newer checkpoint makes that slot unreadable, so the older slot
  // (counter 4) must win.
  torn[20] = static_cast<char>(torn[20] ^ 1);
  struct Case {
    const char* name;
    std::string slot0, slot1;
    std::optional<std::uint64_t> counter;
  };
  // Each case gives the two slots and the counter expected to be chosen, or nullopt when neither
  // slot is valid. In the last case, counter 9 loses to counter 4 because its second field equals
  // the journal size.
  const Case cases[] = {
      {"newer second", older, newer, 5},
      {"newer first", newer, older, 5},
      {"newer torn", older, torn, 4},
      {"both unreadable", torn, std::string(kJournalSlotSize, '\0'), std::nullopt},
      {"tail outside the file", EncodeJournalCheckpoint({9, kSmallJournal, 1, kSmallJournal}),
       older, 4},
  };
  for (const Case& c : cases) {
    // The result does not depend on which slot holds the newer checkpoint, as the first two cases
    // show.
    const std::optional<VJournalCheckpoint> chosen = ChooseJournalCheckpoint(c.slot0, c.slot1);
    EXPECT_EQ(chosen ? std::optional<std::uint64_t>(chosen->counter) : std::nullopt, c.counter)
        << c.name;
  }
}

// Builds a submitted queue file and stored variants. Only in-place envelope updates (a recipient's
// status prefix, the hold letter) may differ for the two to count as the same file.
TEST(VJournalRecordTest, AStoredFileMatchesItsRecordDespiteDeliveryProgress) {
  const std::string envelope = *FormTextEnvelope('P', 3, "from@x.test", {}, 1000) +
                               *FormTextEnvelope('R', 0, "to@y.test", {}, 1000) +
                               "H quarantined\r\n";
  const std::string submitted = envelope + "Subject: s\r\n\r\nR body line\r\n";
  std::string delivered = submitted;
  // The first "R " is the recipient envelope line; the body's "R body line" comes later.
  const std::size_t recipient = submitted.find("R ");
  std::array<char, kTextAddressHeaderLength> prefix{};
  // Fills `prefix` with an updated status (1) and time (2000) of kUpdatedEnvelopeLength bytes.
  // This is the same-length rewrite delivery makes at the head of a recipient line.
  ASSERT_EQ(FormUpdatedEnvelope(prefix, 1, 2000), kUpdatedEnvelopeLength);
  delivered.replace(recipient, kUpdatedEnvelopeLength, prefix.data(), kUpdatedEnvelopeLength);
  std::string released = submitted;
  // The hold line's letter changes case in place, as a release does.
  released[submitted.find("H ")] = 'h';
  // XOR with 0x20 changes one byte without changing the length: a letter's case, or a digit into a
  // control byte.
  auto changedAt = [&](std::size_t at) {
    std::string changed = submitted;
    changed[at] = static_cast<char>(changed[at] ^ 0x20);
    return changed;
  };
  struct Case {
    const char* name;
    std::string stored;
    bool same;
  };
  const Case cases[] = {
      {"identical", submitted, true},
      {"recipient delivered", delivered, true},
      {"hold released", released, true},
      {"cut short", submitted.substr(0, submitted.size() - 1), false},
      {"zeros", std::string(submitted.size(), '\0'), false},
      {"recipient address changed", changedAt(recipient + kTextHeaderAddressBodyOffset), false},
      {"return path status changed", changedAt(2), false},
      {"body changed", changedAt(submitted.size() - 5), false},
      // Only envelope lines may change: a body line starting with "R " is compared whole.
      {"body line like a recipient", changedAt(submitted.rfind("R ") + 3), false},
  };
  // A length change, or any byte change outside the allowed envelope updates, must count as a
  // different file.
  for (const Case& c : cases) {
    EXPECT_EQ(SameQueueFile(submitted, c.stored), c.same) << c.name;
  }
}

// ---- The journal on disk -----------------------------------------------------------------

// A queue directory with a journal; files made there are appended like submits.
class VQueueJournalTest : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::create_directories(base_.file("Queue")); }
  // Restores the real I/O so a test's replaced calls cannot reach the next test.
  void TearDown() override { VQueueJournal::setIO(nullptr); }

  std::string dir() const { return base_.file("Queue"); }
  static std::string msg(std::uint32_t id) { return "Queue/" + std::to_string(id) + ".msg"; }
  // A queue file: a recipient line, then the message.
  static std::string text(std::uint32_t id, std::size_t size = 300) {
    // Lines are added until the text reaches `size`, so the result may exceed `size` by up to one
    // line.
    std::string body = *FormTextEnvelope('R', 0, "to@y.test", {}, 1000) +
                       "Subject: " + std::to_string(id) + "\r\n\r\n";
    while (body.size() < size) {
      body += "line of message " + std::to_string(id) + "\r\n";
    }
    return body;
  }
  // Open reports failure through `failed`; a test expects it to stay false.
  std::unique_ptr<VQueueJournal> open(std::uint64_t size = kSmallJournal) {
    bool failed = false;
    std::unique_ptr<VQueueJournal> journal = VQueueJournal::Open(dir(), size, failed);
    EXPECT_FALSE(failed);
    return journal;
  }
  // Submits `id` through the journal as VTempFile does: file written, appended, flushed,
  // renamed, settled. False when the journal refused it.
  bool submit(VQueueJournal& journal, std::uint32_t id, const std::string& content) {
    // The file is written under a .tmp name first. The journal gets its descriptor and size, not
    // the bytes.
    const std::string temp = "Queue/" + std::to_string(id) + ".tmp";
    base_.write(temp, content);
    VFileDescriptor fd(::open(base_.file(temp).c_str(), O_RDONLY | O_CLOEXEC));
    std::optional<VQueueJournal::Ticket> ticket = journal.append(id, fd.get(), content.size());
    // On refusal the temporary file is removed, so a refused ID leaves nothing in the queue
    // directory.
    if (!ticket) {
      std::filesystem::remove(base_.file(temp));
      return false;
    }
    // The flush precedes the rename, so the record is durable before the .msg name exists. Settle
    // comes only after the rename.
    EXPECT_TRUE(journal.flush(*ticket).ok());
    std::filesystem::rename(base_.file(temp), base_.file(msg(id)));
    journal.settle(*ticket);
    return true;
  }
  // The queue directory as a crash leaves it: copied while the journal is open.
  void crashInto(const VTempBase& to) const {
    // Copying while the journal is still open leaves it as it was at that moment: no checkpoint
    // for what followed and no closing step.
    std::filesystem::copy(dir(), to.file("Queue"), std::filesystem::copy_options::recursive);
  }

  VTempBase base_;
};

TEST_F(VQueueJournalTest, ReplayWritesOutOnlyMessagesWithoutAWholeFile) {
  std::unique_ptr<VQueueJournal> journal = open();
  ASSERT_NE(journal, nullptr);
  // 1: checkpointed, then its file lost (not replayed: the checkpoint said it was stored).
  ASSERT_TRUE(submit(*journal, 1, text(1)));
  // The checkpoint now covers message 1, so replay will not write it back even after its file is
  // lost.
  ASSERT_EQ(journal->checkpoint().value(), 1u);
  for (std::uint32_t id = 2; id <= 7; ++id) {
    ASSERT_TRUE(submit(*journal, id, text(id)));
  }
  // Forgetting 6 journals its removal; replay then counts it under `done` instead of writing it
  // back.
  journal->forget(6);  // 6: delivered and removed before the crash
  std::filesystem::remove(base_.file(msg(6)));
  VTempBase crashed;
  crashInto(crashed);
  std::filesystem::remove(crashed.file(msg(1)));
  std::filesystem::remove(crashed.file(msg(3)));  // 3: file lost
  crashed.write(msg(4), text(4).substr(0, 100));  // 4: file cut short
  std::string progressed = text(5);               // 5: stored, since delivered
  std::array<char, kTextAddressHeaderLength> prefix{};
  ASSERT_EQ(FormUpdatedEnvelope(prefix, 1, 2000), kUpdatedEnvelopeLength);
  // Overwrites the head of the recipient line in place, as delivery does. SameQueueFile still
  // matches, so replay keeps this file.
  progressed.replace(0, kUpdatedEnvelopeLength, prefix.data(), kUpdatedEnvelopeLength);
  crashed.write(msg(5), progressed);
  // 2 and 7 are whole.

  VResult<VQueueJournal::ReplayResult> replayed = VQueueJournal::Replay(crashed.file("Queue"));
  ASSERT_TRUE(replayed.ok()) << replayed.status().text();
  // Six outcomes for messages 2 to 7: written covers 3 and 4, done covers 6, complete covers 2, 5
  // and 7. Message 1 lies before the checkpoint.
  EXPECT_EQ(replayed.value().records, 6u);
  EXPECT_EQ(replayed.value().written, 2u);
  EXPECT_EQ(replayed.value().done, 1u);
  EXPECT_EQ(replayed.value().complete, 3u);
  EXPECT_FALSE(crashed.exists(msg(1)));
  EXPECT_FALSE(crashed.exists(msg(6)));
  for (std::uint32_t id : {2u, 3u, 4u, 7u}) {
    EXPECT_EQ(crashed.read(msg(id)), text(id)) << id;
  }
  EXPECT_EQ(crashed.read(msg(5)), progressed);  // its delivery is not undone
  // The checkpoint moved past them: a second start replays nothing.
  std::filesystem::remove(crashed.file(msg(3)));
  replayed = VQueueJournal::Replay(crashed.file("Queue"));
  ASSERT_TRUE(replayed.ok());
  EXPECT_EQ(replayed.value().records, 0u);
  EXPECT_FALSE(crashed.exists(msg(3)));
}

// Stops replay after a given number of files, as a crash would.
struct StoppingReplay {
  // How many files the replay hook still lets through.
  static inline int allowed = 0;
  // With `allowed` at 2, the calls see 1 and 0 and go on; the third sees -1 and stops the replay.
  static bool replayed(std::uint32_t) { return --allowed >= 0; }
};
// Keeps the real fdatasync and syncfs and replaces only the per-file replay hook.
const VQueueJournalIO kStoppingReplay{&::fdatasync, &::syncfs, &StoppingReplay::replayed};

TEST_F(VQueueJournalTest, ReplayInterruptedAtAnyFileFinishesWhenRunAgain) {
  constexpr std::uint32_t kMessages = 5;
  std::unique_ptr<VQueueJournal> journal = open();
  ASSERT_NE(journal, nullptr);
  for (std::uint32_t id = 1; id <= kMessages; ++id) {
    ASSERT_TRUE(submit(*journal, id, text(id, 500 * id)));
  }
  // Stops after 0 to 4 files, so each interruption point before the last file is tried on a fresh
  // crash copy.
  for (int stopAfter = 0; stopAfter < static_cast<int>(kMessages); ++stopAfter) {
    VTempBase crashed;
    crashInto(crashed);
    for (std::uint32_t id = 1; id <= kMessages; ++id) {
      // Every .msg file goes, so replay must write each one from the journal.
      std::filesystem::remove(crashed.file(msg(id)));
    }
    StoppingReplay::allowed = stopAfter;
    VQueueJournal::setIO(&kStoppingReplay);
    EXPECT_FALSE(VQueueJournal::Replay(crashed.file("Queue")).ok()) << stopAfter;
    VQueueJournal::setIO(nullptr);
    // Files written before the stop are found whole and counted complete; the rest are written.
    // Together they make all five.
    VResult<VQueueJournal::ReplayResult> again = VQueueJournal::Replay(crashed.file("Queue"));
    ASSERT_TRUE(again.ok()) << stopAfter;
    EXPECT_EQ(again.value().written + again.value().complete, kMessages) << stopAfter;
    for (std::uint32_t id = 1; id <= kMessages; ++id) {
      EXPECT_EQ(crashed.read(msg(id)), text(id, 500 * id)) << stopAfter << " " << id;
    }
  }
}

TEST_F(VQueueJournalTest, AFullJournalRefusesUntilACheckpointFreesItsSpace) {
  std::unique_ptr<VQueueJournal> journal = open();
  ASSERT_NE(journal, nullptr);
  // One byte over largestMessage is refused before anything is journaled.
  EXPECT_FALSE(submit(*journal, 1, text(1, journal->largestMessage() + 1)));
  std::uint32_t id = 10;
  while (submit(*journal, id, text(id, 5000))) {
    ++id;
  }
  // How many 5000-byte messages the journal took before its first refusal.
  const std::uint32_t taken = id - 10;
  EXPECT_GE(taken, 8u);
  // Round the ring several times (records of 5 KB do not divide it: each lap wraps at
  // another place): every lap's records are covered, the space reused, and a crash finds
  // exactly the messages of the last lap.
  std::uint32_t lapCount = 0;
  for (int lap = 0; lap < 7; ++lap) {
    // A checkpoint frees the whole ring: the used bytes drop to zero.
    ASSERT_TRUE(journal->checkpoint().ok());
    EXPECT_EQ(journal->usedBytes(), 0u);
    // Skips the ID whose submit was refused at the end of the previous fill.
    ++id;  // the refused one
    for (lapCount = 0; submit(*journal, id, text(id, 5000)); ++lapCount, ++id) {
    }
    // A lap may take one message fewer than the first fill, since the wrap falls at another place
    // each time.
    EXPECT_GE(lapCount + 1, taken) << lap;
  }
  VTempBase crashed;
  crashInto(crashed);
  // Only the last lap's files are removed. Earlier laps are covered by checkpoints, so replay must
  // write exactly these.
  for (std::uint32_t n = 1; n <= lapCount; ++n) {
    std::filesystem::remove(crashed.file(msg(id - n)));
  }
  VResult<VQueueJournal::ReplayResult> replayed = VQueueJournal::Replay(crashed.file("Queue"));
  ASSERT_TRUE(replayed.ok());
  EXPECT_EQ(replayed.value().written, lapCount);
  EXPECT_EQ(crashed.read(msg(id - 1)), text(id - 1, 5000));
  EXPECT_EQ(crashed.read(msg(id - lapCount)), text(id - lapCount, 5000));
}

// A journal flush held until the test lets it go; later ones may fail.
struct HeldJournalDisk {
  static inline std::mutex mutex;
  static inline std::condition_variable changed;
  static inline int calls = 0;
  static inline bool held = true;
  static inline bool fail = false;
  // Counts the call and wakes the test, then blocks until `held` is cleared. It then fails with
  // EIO when `fail` is set, or does the real fdatasync.
  static int flush(int fd) {
    std::unique_lock<std::mutex> guard(mutex);
    ++calls;
    changed.notify_all();
    changed.wait(guard, [] { return !held; });
    if (fail) {
      errno = EIO;
      return -1;
    }
    return ::fdatasync(fd);
  }
};
const VQueueJournalIO kHeldJournalDisk{&HeldJournalDisk::flush, &::syncfs, nullptr};

TEST_F(VQueueJournalTest, AppendersWaitingTogetherShareOneFlushAndItsFailure) {
  constexpr int kAppenders = 8;
  // Once with a working disk and once with a failing one. `fail` is set before the first flush, so
  // the held flush fails too in the second run.
  for (const bool fail : {false, true}) {
    HeldJournalDisk::calls = 0;
    HeldJournalDisk::held = true;
    HeldJournalDisk::fail = fail;
    VQueueJournal::setIO(&kHeldJournalDisk);
    VTempBase base;
    std::filesystem::create_directories(base.file("Queue"));
    bool failed = false;
    std::unique_ptr<VQueueJournal> journal =
        VQueueJournal::Open(base.file("Queue"), kSmallJournal, failed);
    ASSERT_NE(journal, nullptr);
    // One slot per appender: -1 until the thread finishes, then 1 for a durable append or 0 for a
    // failed one.
    std::vector<int> results(kAppenders + 1, -1);
    auto appendOne = [&](int index) {
      const std::string content = text(static_cast<std::uint32_t>(index + 1));
      const std::string path = base.file("Queue/" + std::to_string(index + 1) + ".tmp");
      (void)WriteFileAtomically(path, content);
      VFileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
      auto ticket =
          journal->append(static_cast<std::uint32_t>(index + 1), fd.get(), content.size());
      // 1 only when append gave a ticket and that ticket's flush succeeded.
      results[static_cast<std::size_t>(index)] = ticket && journal->flush(*ticket).ok() ? 1 : 0;
    };
    // The first appender's flush is held; the others all join the next one meanwhile.
    std::vector<std::thread> threads;
    // This appender's flush is the first disk call and is held there.
    threads.emplace_back(appendOne, kAppenders);
    {
      std::unique_lock<std::mutex> guard(HeldJournalDisk::mutex);
      // Waiting for the first call ensures the other eight append while a flush is already in
      // progress.
      HeldJournalDisk::changed.wait(guard, [] { return HeldJournalDisk::calls == 1; });
    }
    for (int i = 0; i < kAppenders; ++i) {
      threads.emplace_back(appendOne, i);
    }
    // All eight are now waiting behind the held flush, so they must share the next one.
    while (journal->waitingFlushes() < static_cast<std::size_t>(kAppenders)) {
      std::this_thread::yield();
    }
    {
      std::lock_guard<std::mutex> guard(HeldJournalDisk::mutex);
      HeldJournalDisk::held = false;
      HeldJournalDisk::changed.notify_all();
    }
    for (std::thread& thread : threads) {
      thread.join();
    }
    // Two disk calls in all: the held flush and a single one for the eight waiting appenders.
    EXPECT_EQ(HeldJournalDisk::calls, 2) << fail;
    for (int result : results) {
      // In the failing run, every appender, including those that only shared the flush, gets the
      // failure.
      EXPECT_EQ(result, fail ? 0 : 1) << fail;
    }
    // The journal is closed before the real calls are restored for the next run.
    journal.reset();
    VQueueJournal::setIO(nullptr);
  }
}

// ---- Submits through the journal ---------------------------------------------------------

class VTempFileJournalTest : public ::testing::Test {
 protected:
  void TearDown() override {
    VTempFile::stopCreating();
    VTempFile::close();
    VTempFile::setFileIO(nullptr);
    VQueueJournal::setIO(nullptr);
  }
  // The journal size is given in megabytes as a string.
  bool start(const char* megabytes) {
    VSettings settings;
    settings.addString(megabytes, keyQueueJournalSize);
    settings.addString("60000", keyQueueJournalCheckpointInterval);  // none during a test
    return VTempFile::setSettings(settings) &&
           VTempFile::startCreating(base_.file("Queue"), base_.file("BadFiles"));
  }
  // Submits `content`; its ID, or 0 when refused.
  static std::uint32_t submitText(const std::string& content) {
    std::unique_ptr<VTempFile> file = VTempFile::getFresh();
    if (file == nullptr) {
      return 0;
    }
    const std::uint32_t id = file->getFileID();
    file->writeString(content);
    // A refused submit reports 0, as does a missing fresh file.
    return VTempFile::submit(std::move(file)) ? id : 0;
  }
  static std::string msg(std::uint32_t id) { return "Queue/" + std::to_string(id) + ".msg"; }

  VTempBase base_;
};

int FailingJournalFlush(int) {
  errno = EIO;
  return -1;
}
// Stands in for the queue-file write, always failing as a full disk would.
VStatus FullDiskWrite(int, const void*, std::size_t) {
  return VStatus::Error("No space left on device");
}
const VQueueJournalIO kFailingJournalFlush{&FailingJournalFlush, &::syncfs, nullptr};

TEST_F(VTempFileJournalTest, OneJournalFlushPerSubmitAndLargeMessagesTheOldWay) {
  ASSERT_TRUE(start("1"));
  ASSERT_NE(VTempFile::journal(), nullptr);
  const std::uint32_t small = submitText("Subject: small\r\n\r\nbody\r\n");
  ASSERT_NE(small, 0u);
  // The small submit costs one flush in all, the journal's.
  EXPECT_EQ(VTempFile::journal()->flushCount(), 1u);
  EXPECT_EQ(VTempFile::flushCount(), 1u);
  // Larger than an eighth of the journal: its own two flushes, nothing in the journal.
  const std::uint32_t large = submitText(std::string(200 * 1024, 'x'));
  ASSERT_NE(large, 0u);
  EXPECT_EQ(VTempFile::journal()->flushCount(), 1u);
  // 1 journal flush plus the large message's own two flushes gives 3.
  EXPECT_EQ(VTempFile::flushCount(), 3u);
  EXPECT_EQ(base_.read(msg(small)), "Subject: small\r\n\r\nbody\r\n");
  EXPECT_EQ(base_.read(msg(large)).size(), 200u * 1024);
}

TEST_F(VTempFileJournalTest, AFailureBeforeTheAcknowledgementStoresNothingAndReplaysNothing) {
  ASSERT_TRUE(start("1"));
  struct Case {
    const char* name;
    const VTempFileIO* fileIO;
    const VQueueJournalIO* journalIO;
  };
  // Only the data write fails; the three flush calls are the real ones.
  static const VTempFileIO kFullDisk{&FullDiskWrite, &::fdatasync, &::syncfs, &::fsync};
  const Case cases[] = {
      {"disk full while the queue file is written", &kFullDisk, nullptr},
      {"journal flush fails", nullptr, &kFailingJournalFlush},
  };
  std::vector<std::uint32_t> refused;
  for (const Case& c : cases) {
    // Each case breaks one piece and restores both afterwards.
    VTempFile::setFileIO(c.fileIO);
    VQueueJournal::setIO(c.journalIO);
    std::unique_ptr<VTempFile> file = VTempFile::getFresh();
    ASSERT_NE(file, nullptr);
    const std::uint32_t id = file->getFileID();
    file->writeString("Subject: refused\r\n\r\n" + std::string(6000, 'r'));
    EXPECT_FALSE(VTempFile::submit(std::move(file))) << c.name;
    // The refusal leaves no queue file under the ID.
    EXPECT_FALSE(base_.exists(msg(id))) << c.name;
    refused.push_back(id);
    VTempFile::setFileIO(nullptr);
    VQueueJournal::setIO(nullptr);
  }
  // The disk works again: the next message is taken, and a crash now replays only it.
  const std::uint32_t taken = submitText("Subject: taken\r\n\r\nbody\r\n");
  ASSERT_NE(taken, 0u);
  VTempBase crashed;
  std::filesystem::copy(base_.file("Queue"), crashed.file("Queue"),
                        std::filesystem::copy_options::recursive);
  // The crash copy lacks the taken file, so replay must restore it while bringing back none of the
  // refused IDs.
  std::filesystem::remove(crashed.file(msg(taken)));
  VResult<VQueueJournal::ReplayResult> replayed = VQueueJournal::Replay(crashed.file("Queue"));
  ASSERT_TRUE(replayed.ok());
  EXPECT_EQ(crashed.read(msg(taken)), "Subject: taken\r\n\r\nbody\r\n");
  for (std::uint32_t id : refused) {
    EXPECT_FALSE(crashed.exists(msg(id))) << id;
  }
}

TEST_F(VTempFileJournalTest, AJournalRemovedWhileRunningLeavesMessagesToTheirOwnFlushes) {
  // Removed before the first message (its flush would have opened it by name) or after some
  // (a flush of the removed file succeeds and keeps nothing): either way every message is
  // still taken, and made durable by flushes of its own.
  for (const int before : {0, 2}) {
    // Each round starts its own queue files and closes them before the next.
    ASSERT_TRUE(start("1")) << before;
    for (int i = 0; i < before; ++i) {
      ASSERT_NE(submitText("Subject: early\r\n\r\nbody\r\n"), 0u) << before;
    }
    // Removed by name while the queue files are running.
    std::filesystem::remove(base_.file("Queue/queue.journal"));
    const std::uint64_t ownFlushes = VTempFile::flushCount();
    for (int i = 0; i < 2; ++i) {
      const std::uint32_t id = submitText("Subject: later\r\n\r\nbody\r\n");
      ASSERT_NE(id, 0u) << before;
      EXPECT_EQ(base_.read(msg(id)), "Subject: later\r\n\r\nbody\r\n") << before;
    }
    // The journal itself notices that its file is gone.
    EXPECT_TRUE(VTempFile::journal()->removed()) << before;
    EXPECT_GE(VTempFile::flushCount(), ownFlushes + 4) << before;  // data and name, twice
    VTempFile::stopCreating();
    VTempFile::close();
    // The next start makes the journal anew.
    ASSERT_TRUE(start("1")) << before;
    // A new start recreates the journal file and clears the removed state.
    EXPECT_TRUE(base_.exists("Queue/queue.journal")) << before;
    EXPECT_FALSE(VTempFile::journal()->removed()) << before;
    VTempFile::stopCreating();
    VTempFile::close();
  }
}

TEST_F(VTempFileJournalTest, ARemovedMessageIsNotBroughtBackAndAStartReplaysTheRest) {
  ASSERT_TRUE(start("1"));
  const std::uint32_t removed = submitText("Subject: delivered\r\n\r\nbody\r\n");
  const std::uint32_t queued = submitText("Subject: waiting\r\n\r\nbody\r\n");
  ASSERT_NE(removed, 0u);
  ASSERT_NE(queued, 0u);
  // Deleted as after delivery, before the crash copy is taken.
  EXPECT_TRUE(DeleteMessageFile(removed));
  VTempBase crashed;
  std::filesystem::copy(base_.file("Queue"), crashed.file("Queue"),
                        std::filesystem::copy_options::recursive);
  std::filesystem::remove(crashed.file(msg(queued)));
  VTempFile::stopCreating();
  VTempFile::close();
  // The crashed directory's start: replay before the listing, so the file is queued again.
  VSettings settings;
  settings.addString("1", keyQueueJournalSize);
  ASSERT_TRUE(VTempFile::setSettings(settings));
  // Starting on the crash copy runs replay before the old files are listed.
  ASSERT_TRUE(VTempFile::startCreating(crashed.file("Queue"), crashed.file("BadFiles")));
  // Only the message lost from the crash copy is written back and listed; the deleted message
  // stays deleted.
  EXPECT_EQ(VTempFile::takeOldFileIDs(), std::vector<std::uint32_t>{queued});
  EXPECT_FALSE(crashed.exists(msg(removed)));
}

}  // namespace
