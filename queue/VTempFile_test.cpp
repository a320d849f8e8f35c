/*
 * Tests the queue files end to end in a fresh base directory. start() starts the pool with a sink
 * that keeps every submitted file, and stop() stops creation, drops what was submitted and closes.
 * FaultyDisk, installed through setFileIO, counts the writes that reach the file and fails writes,
 * data write-out, the file-system flush or the directory fsync on demand. FakeSignature lets
 * signed text be checked byte for byte. The cases cover sequence numbers across restarts, cleanup
 * of leftovers, buffer boundaries, header unfolding, disk failures and moves to the bad-files
 * directory.
 */
#include "queue/VTempFile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/VServer.h"
#include "core/VSettings.h"
#include "queue/VMessageSigner.h"
#include "tests/support/VTempBase.h"

namespace {

// Starts the queue files in a fresh base directory and collects what is submitted.
class VTempFileTest : public ::testing::Test {
 protected:
  // Runs after each test, even a failed one: it stops the pool, puts the real writes back and
  // clears endFlag.
  void TearDown() override {
    stop();
    VTempFile::setFileIO(nullptr);
    endFlag.store(false);  // a test may provoke a fatal condition on purpose
  }

  bool start() {
    VTempFile::setSubmitSink([this](std::unique_ptr<VTempFile> file) {
      std::lock_guard<std::mutex> guard(submittedMutex_);
      submitted_.push_back(std::move(file));
    });
    return VTempFile::startCreating(base_.file("Queue"), base_.file("BadFiles"));
  }
  void stop() {
    VTempFile::stopCreating();
    {
      std::lock_guard<std::mutex> guard(submittedMutex_);
      // The kept files are dropped before close, while the queue is still open.
      submitted_.clear();
    }
    VTempFile::close();
    VTempFile::setSubmitSink(nullptr);
  }
  std::string queue(std::string_view name) const { return "Queue/" + std::string(name); }
  static std::string msgName(std::uint32_t id) { return std::to_string(id) + ".msg"; }
  static std::string tmpName(std::uint32_t id) { return std::to_string(id) + ".tmp"; }
  // Takes the most recently submitted file, or nullptr when nothing reached the sink; the failure
  // cases use this to show that no file got through.
  std::unique_ptr<VTempFile> takeSubmitted() {
    std::lock_guard<std::mutex> guard(submittedMutex_);
    if (submitted_.empty()) {
      return nullptr;
    }
    std::unique_ptr<VTempFile> file = std::move(submitted_.back());
    submitted_.pop_back();
    return file;
  }
  // Composes and submits `content`; the submitted file, or nullptr.
  std::unique_ptr<VTempFile> submitText(std::string_view content) {
    std::unique_ptr<VTempFile> file = VTempFile::getFresh();
    if (file == nullptr) {
      return nullptr;
    }
    file->writeString(content);
    if (!VTempFile::submit(std::move(file))) {
      return nullptr;
    }
    // On success submit hands the file to the sink, so it comes back here rather than through the
    // moved-from pointer.
    return takeSubmitted();
  }

  VTempBase base_;
  std::mutex submittedMutex_;
  std::vector<std::unique_ptr<VTempFile>> submitted_;
};

// Counts the writes that reach the file, and fails the ones a test asks for.
struct FaultyDisk {
  // One entry per write call, holding its length, in call order.
  static inline std::vector<std::size_t> writes;  // guarded by writesMutex: submits run on threads
  static inline std::mutex writesMutex;
  static inline bool failWrites = false;
  static inline bool failWriteOut = false;
  static inline bool failFileSystemFlush = false;
  static inline bool failDirectorySync = false;

  static void reset() {
    {
      std::lock_guard<std::mutex> guard(writesMutex);
      writes.clear();
    }
    // The switches are plain bools, so tests set them before the submits that read them start.
    failWrites = failWriteOut = failFileSystemFlush = failDirectorySync = false;
  }
  static VStatus write(int fd, const void* bytes, std::size_t length) {
    {
      std::lock_guard<std::mutex> guard(writesMutex);
      writes.push_back(length);
    }
    if (failWrites) {
      return VStatus::Error("No space left on device");
    }
    return WriteToFile(fd, bytes, length);
  }
  // Fails with errno EIO, as a failing disk would, or else passes the call on to the real
  // function.
  static int failOr(bool fail, int (*real)(int), int fd) {
    if (fail) {
      errno = EIO;
      return -1;
    }
    return real(fd);
  }
  static int writeOut(int fd) { return failOr(failWriteOut, &::fdatasync, fd); }
  static int flushFileSystem(int fd) { return failOr(failFileSystemFlush, &::syncfs, fd); }
  // A lone submit has its own file fsynced instead of the file system flushed.
  static int sync(int fd) {
    struct stat info {};
    const bool directory = ::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode);
    // A directory fsync obeys failDirectorySync. An fsync of the file itself stands in for the
    // flush and obeys failFileSystemFlush.
    return failOr(directory ? failDirectorySync : failFileSystemFlush, &::fsync, fd);
  }
};
// Installed by the disk tests with setFileIO; TearDown puts the real writes back.
const VTempFileIO kFaultyDisk{&FaultyDisk::write, &FaultyDisk::writeOut,
                              &FaultyDisk::flushFileSystem, &FaultyDisk::sync};

// Stands in for a DKIM signature: its finished text counts the body bytes it was given.
class FakeSignature : public VMessageSignature {
 public:
  FakeSignature(std::string* body, bool fail) : body_(body), fail_(fail) {}
  const std::string& placeholder() const override { return placeholder_; }
  void addBody(std::string_view bytes) override { body_->append(bytes); }
  VResult<std::string> finish() override {
    if (fail_) {
      return VStatus::Error("no key");
    }
    // The finished text is as long as the placeholder, eight digits for its eight question marks.
    // finishSignature fails the submit on any other length.
    return Signature(body_->size());
  }
  static std::string Signature(std::size_t bodySize) {
    char text[32];
    // For example, 10 body bytes give X-Sig: 00000010 followed by CRLF, 17 bytes like the
    // placeholder.
    std::snprintf(text, sizeof text, "X-Sig: %08zu\r\n", bodySize);
    return text;
  }

 private:
  std::string* body_;
  bool fail_;
  std::string placeholder_ = "X-Sig: ????????\r\n";
};

}  // namespace

TEST_F(VTempFileTest, SignatureTakesThePlaceOfItsPlaceholderWhereverTheBufferIs) {
  ASSERT_TRUE(start());
  // The placeholder lands in the buffer, across a buffer boundary and in an earlier piece.
  for (const std::size_t before : {0u, 4090u, 5000u}) {
    for (const std::size_t bodySize : {0u, 10u, 10000u}) {
      const std::string envelope(before, 'e');
      const std::string headers = "From: a@example.org\r\n\r\n";
      const std::string body(bodySize, 'b');
      std::string seen;
      std::unique_ptr<VTempFile> file = VTempFile::getFresh();
      ASSERT_NE(file, nullptr);
      const std::uint32_t id = file->getFileID();
      file->writeString(envelope);
      // From here on the file is signing, and only bytes written after the headers should reach
      // the signature.
      file->startSignedText(std::make_unique<FakeSignature>(&seen, false), headers);
      EXPECT_TRUE(file->isSigning());
      file->writeString(body);
      ASSERT_TRUE(VTempFile::submit(std::move(file)));
      ASSERT_NE(takeSubmitted(), nullptr);
      EXPECT_EQ(seen, body);  // the headers are not part of the body
      // The signature now fills the placeholder's place, and the bytes on both sides keep their
      // positions.
      EXPECT_EQ(base_.read(queue(msgName(id))),
                envelope + FakeSignature::Signature(bodySize) + headers + body)
          << before << " " << bodySize;
    }
  }
}

TEST_F(VTempFileTest, ASignatureThatCannotBeMadeStoresNothing) {
  ASSERT_TRUE(start());
  std::string seen;
  std::unique_ptr<VTempFile> file = VTempFile::getFresh();
  ASSERT_NE(file, nullptr);
  const std::uint32_t id = file->getFileID();
  // finish fails with no key, so the signature cannot be made and submit must fail.
  file->startSignedText(std::make_unique<FakeSignature>(&seen, true), "From: a@b\r\n\r\n");
  file->writeString("body\r\n");
  EXPECT_FALSE(VTempFile::submit(std::move(file)));
  EXPECT_EQ(takeSubmitted(), nullptr);
  // Neither the temporary name nor the message name is left behind after the failure.
  EXPECT_FALSE(base_.exists(queue(msgName(id))));
  EXPECT_FALSE(base_.exists(queue(tmpName(id))));
}

TEST_F(VTempFileTest, FirstStartCreatesDirectoriesAndSequenceFile) {
  ASSERT_TRUE(start());
  EXPECT_TRUE(std::filesystem::is_directory(base_.file("Queue")));
  EXPECT_TRUE(std::filesystem::is_directory(base_.file("BadFiles")));
  // A first start has no stored number, so the sequence starts at 1 and the first ID is 1 * 10000
  // + 1.
  EXPECT_EQ(base_.read(queue("seq")), "1");
  std::unique_ptr<VTempFile> first = VTempFile::getFresh();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->getFileID(), 10001u);
  EXPECT_TRUE(first->isNewFile());
  // The pool creates the .tmp file before getFresh hands it out.
  EXPECT_TRUE(base_.exists(queue(tmpName(10001))));
  std::unique_ptr<VTempFile> second = VTempFile::getFresh();
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->getFileID(), 10002u);
}

TEST_F(VTempFileTest, RestartTakesTheNextSequenceNumber) {
  struct Case {
    std::string stored;
    std::uint32_t firstID;
    std::string seqAfter;
  };
  // The stored number is the last one used, so the run takes the next: 7 gives seqID 8 and IDs
  // from 80001. 214748 is the maximum; it is stored as 0 and wraps to 1. An unreadable number also
  // ends at 1.
  const Case cases[] = {
      {"00", 10001, "1"},
      {"7", 80001, "8"},
      {"214747", 2147480001, "214748"},  // the last sequence number
      {"214748", 10001, "1"},            // wraps to 1
      {"not a number", 10001, "1"},
  };
  for (const Case& c : cases) {
    base_.write(queue("seq"), c.stored);
    ASSERT_TRUE(start()) << c.stored;
    EXPECT_EQ(base_.read(queue("seq")), c.seqAfter) << c.stored;
    std::unique_ptr<VTempFile> file = VTempFile::getFresh();
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->getFileID(), c.firstID) << c.stored;
    // Discarded so its .tmp does not outlive the case.
    VTempFile::discard(std::move(file));
    stop();
  }
}

TEST_F(VTempFileTest, TwoRunsNeverShareAnID) {
  ASSERT_TRUE(start());
  std::unique_ptr<VTempFile> first = submitText("one\r\n");
  ASSERT_NE(first, nullptr);
  const std::uint32_t firstID = first->getFileID();
  first.reset();
  stop();
  ASSERT_TRUE(start());
  std::unique_ptr<VTempFile> second = VTempFile::getFresh();
  ASSERT_NE(second, nullptr);
  // Sequence numbers are compared, not IDs: the restart moves to a higher sequence, so the second
  // run's IDs start in a higher block of 10000.
  EXPECT_GT(second->getFileID() / kFilesPerSeqID, firstID / kFilesPerSeqID);
}

TEST_F(VTempFileTest, CounterRollsIntoTheNextSequenceNumber) {
  struct Case {
    std::string stored;
    std::uint32_t nextSeq;
  };
  // Stored 41 gives a run with seqID 42, whose counter rolls into 43. Stored 214747 gives 214748,
  // the last sequence number, which rolls over to 1.
  const Case cases[] = {{"41", 43}, {"214747", 1}};
  for (const Case& c : cases) {
    base_.write(queue("seq"), c.stored);
    ASSERT_TRUE(start());
    VTempFile::stopCreating();  // no other thread takes IDs from here on
    std::uint32_t id = GetUniqueueID();
    const std::uint32_t seq = id / kFilesPerSeqID;
    // Takes IDs one by one until the counter reaches kMaxFileCounter; the bound of 10000 keeps the
    // loop finite.
    for (int i = 0; i < 10000 && id % kFilesPerSeqID != kMaxFileCounter; ++i) {
      const std::uint32_t next = GetUniqueueID();
      ASSERT_EQ(next, id + 1) << c.stored;
      id = next;
    }
    ASSERT_EQ(id, seq * kFilesPerSeqID + kMaxFileCounter);
    EXPECT_EQ(GetUniqueueID(), c.nextSeq * kFilesPerSeqID + 1) << c.stored;
    // The roll-over writes the new sequence number to the seq file at once.
    EXPECT_EQ(base_.read(queue("seq")), std::to_string(c.nextSeq)) << c.stored;
    stop();
  }
}

TEST_F(VTempFileTest, LeftoversAreCleanedAndMessagesReopened) {
  base_.write(queue("seq"), "3");
  base_.write(queue("35120007.msg"), "P line\r\n\r\nbody\r\n");
  base_.write(queue("2147489999.msg"), "x");  // above the signed 32-bit range
  base_.write(queue("5.tmp"), "half a message");
  base_.write(queue("notes.txt"), "keep");
  base_.write(queue("abc.msg"), "keep");
  base_.write(queue("99999999999.msg"), "keep");  // beyond 32 bits: not a queue file
  ASSERT_TRUE(start());
  // 35120007 lies in sequence 3512, below kHighestRaisingSeqID, so it raises seqID to 3513.
  // 2147489999 lies in 214748, above it, and raises nothing.
  EXPECT_EQ(base_.read(queue("seq")), "3513");
  // A .tmp file is a message that was never completed, so it is deleted; names that are not queue
  // files are left alone.
  EXPECT_FALSE(base_.exists(queue("5.tmp")));
  for (const char* kept : {"notes.txt", "abc.msg", "99999999999.msg"}) {
    EXPECT_TRUE(base_.exists(queue(kept))) << kept;
  }
  std::vector<std::uint32_t> reopened;
  for (int i = 0; i < 10; ++i) {
    std::unique_ptr<VTempFile> old = VTempFile::getOldFile();
    if (old == nullptr) {
      break;
    }
    EXPECT_FALSE(old->isNewFile());
    if (old->getFileID() == 35120007u) {
      // 16 bytes: P line, the empty line and body, each ending in CRLF.
      EXPECT_EQ(old->getFileSize(), 16u);
    }
    reopened.push_back(old->getFileID());
  }
  std::sort(reopened.begin(), reopened.end());
  EXPECT_EQ(reopened, (std::vector<std::uint32_t>{35120007u, 2147489999u}));
  EXPECT_EQ(VTempFile::getOldFile(), nullptr);
  std::unique_ptr<VTempFile> fresh = VTempFile::getFresh();
  ASSERT_NE(fresh, nullptr);
  // The first ID of sequence 3513.
  EXPECT_EQ(fresh->getFileID(), 35130001u);
}

// The enqueuer reads a long queue in bit by bit: oldest first, not in the directory's order.
TEST_F(VTempFileTest, FilesOfThePreviousRunAreHandedOnInTheOrderTheyWereMade) {
  // IDs from three sequence numbers, listed out of order.
  const std::vector<std::uint32_t> made = {40010009, 40000002, 40020001, 40000010,
                                           40010001, 40000001, 40020003, 40000003};
  for (std::uint32_t id : made) {
    base_.write(queue(msgName(id)), "x");
  }
  base_.write(queue("notes.txt"), "keep");
  base_.write(queue("7.tmp"), "half a message");
  ASSERT_TRUE(start());
  std::vector<std::uint32_t> expected = made;
  std::sort(expected.begin(), expected.end());
  // Only the .msg files come back, sorted ascending; the deleted 7.tmp and notes.txt are not among
  // them.
  EXPECT_EQ(VTempFile::takeOldFileIDs(), expected);
  EXPECT_TRUE(VTempFile::takeOldFileIDs().empty()) << "the listing is used up";
  EXPECT_EQ(VTempFile::getOldFile(), nullptr);
}

TEST_F(VTempFileTest, NewFilesSkipIDsOfQueuedMessages) {
  // Messages near the end of the sequence do not raise it, so their IDs come round again.
  base_.write(queue("seq"), "214699");
  // Stored 214699 gives seqID 214700. These two messages lie in that sequence, above
  // kHighestRaisingSeqID, so seqID stays and the counter meets their IDs.
  base_.write(queue("2147000001.msg"), "old one");
  base_.write(queue("2147000002.msg"), "old two");
  ASSERT_TRUE(start());
  std::unique_ptr<VTempFile> file = VTempFile::getFresh();
  ASSERT_NE(file, nullptr);
  // Counter values 1 and 2 belong to queued messages, so the first new file gets 3.
  EXPECT_EQ(file->getFileID(), 2147000003u);
  // The old messages keep their content: the new file took another ID instead of replacing them.
  EXPECT_EQ(base_.read(queue("2147000001.msg")), "old one");
  EXPECT_EQ(base_.read(queue("2147000002.msg")), "old two");
}

TEST_F(VTempFileTest, SubmitStoresEveryByteUnderTheMessageName) {
  ASSERT_TRUE(start());
  // Empty, and sizes on both sides of one and two 4096-byte buffers.
  for (std::size_t size : {0u, 1u, 4095u, 4096u, 4097u, 8192u, 10000u}) {
    std::string content(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
      content[i] = static_cast<char>('a' + i % 23);
    }
    std::unique_ptr<VTempFile> file = VTempFile::getFresh();
    ASSERT_NE(file, nullptr);
    const std::uint32_t id = file->getFileID();
    // Written in uneven pieces, so the buffer fills at every kind of boundary.
    for (std::size_t done = 0; done < size;) {
      // While done is below 977 each piece is done + 1 bytes, so the pieces are 1, 2, 4, 8 bytes
      // and so on; after that the modulo folds them into uneven sizes.
      const std::size_t piece = std::min<std::size_t>(size - done, 1 + done % 977);
      file->writeBuffer(content.data() + done, piece);
      done += piece;
    }
    EXPECT_EQ(file->getFileSize(), size);
    ASSERT_TRUE(VTempFile::submit(std::move(file))) << size;
    std::unique_ptr<VTempFile> submitted = takeSubmitted();
    ASSERT_NE(submitted, nullptr);
    EXPECT_EQ(submitted->getFileID(), id);
    EXPECT_EQ(submitted->getFileSize(), size);
    // After submit only the .msg name exists.
    EXPECT_FALSE(base_.exists(queue(tmpName(id))));
    EXPECT_EQ(base_.read(queue(msgName(id))), content) << size;
  }
}

TEST_F(VTempFileTest, HeaderLinesAreUnfoldedWhereverTheCacheEnds) {
  ASSERT_TRUE(start());
  const std::string tail =
      "Subject: a\r\n b\r\n\tc\r\nX-Long: " + std::string(100, 'L') + "\r\n\r\nbody\r\n";
  // A first line of every length around 4096 bytes moves the rest across the cache boundary.
  for (std::size_t padding = 4070; padding <= 4100; ++padding) {
    const std::string content = std::string(padding, 'p') + "\r\n" + tail;
    std::unique_ptr<VTempFile> file = submitText(content);
    ASSERT_NE(file, nullptr);
    // The submitted file is reopened before it is read back.
    ASSERT_TRUE(file->reopenSubmitted());
    std::uint64_t offset = 0;
    std::string line;
    // The padding line is longer than 63 bytes: 63 are returned, the rest of the line is skipped,
    // and offset lands on the next line.
    EXPECT_EQ(file->readHeaderLine(offset, line, 63), 63u) << padding;  // cut, rest skipped
    EXPECT_EQ(offset, padding + 2);
    EXPECT_EQ(file->readHeaderLine(offset, line, 63), 14u);
    // The folded lines join: each CRLF before a space or tab is dropped and the space or tab reads
    // as one space, 14 bytes in all.
    EXPECT_EQ(line, "Subject: a b c") << padding;
    EXPECT_EQ(file->readHeaderLine(offset, line, 63), 63u);
    // 8 bytes of name and 55 of L make up the 63-byte cap.
    EXPECT_EQ(line, "X-Long: " + std::string(55, 'L')) << padding;
    const std::uint64_t emptyLine = offset;
    // The empty line ends the header block: 0 is returned, but offset still moves past its CRLF.
    EXPECT_EQ(file->readHeaderLine(offset, line, 63), 0u);
    EXPECT_EQ(offset, emptyLine + 2) << padding;
    EXPECT_EQ(file->readHeaderLine(offset, line, 63), 4u);
    EXPECT_EQ(line, "body");
    EXPECT_EQ(offset, content.size());
    // At the end 0 is returned and offset stays put, which tells the end of data apart from an
    // empty line.
    EXPECT_EQ(file->readHeaderLine(offset, line, 63), 0u);
    EXPECT_EQ(offset, content.size()) << padding;
  }
}

TEST_F(VTempFileTest, FileReceivesWholeBufferPieces) {
  ASSERT_TRUE(start());
  FaultyDisk::reset();
  VTempFile::setFileIO(&kFaultyDisk);
  struct Case {
    std::size_t size;
    std::vector<std::size_t> writes;
  };
  // The 4096-byte buffer goes to the file whole each time it fills, and the tail goes at submit,
  // so 9000 bytes arrive as two full buffers and 808.
  const Case cases[] = {
      {4096, {4096}},
      {4097, {4096, 1}},
      {9000, {4096, 4096, 808}},
  };
  for (const Case& c : cases) {
    FaultyDisk::writes.clear();
    ASSERT_NE(submitText(std::string(c.size, 'x')), nullptr) << c.size;
    EXPECT_EQ(FaultyDisk::writes, c.writes) << c.size;
  }
}

TEST_F(VTempFileTest, SubmitFailsWhenTheDiskFails) {
  ASSERT_TRUE(start());
  VTempFile::setFileIO(&kFaultyDisk);
  struct Case {
    const char* name;
    std::size_t size;
    bool failWrites, failWriteOut, failFileSystemFlush, failDirectorySync;
  };
  // Each case fails one step: the write of the tail at submit, the write of a full buffer while
  // writing, the data write-out, the file-system flush, or the directory fsync.
  const Case cases[] = {
      {"failing write of the tail", 100, true, false, false, false},
      {"failing write of a full buffer", 10000, true, false, false, false},
      {"failing write-out of the data", 100, false, true, false, false},
      {"failing flush of the file system", 100, false, false, true, false},
      {"failing directory fsync", 100, false, false, false, true},
  };
  for (const Case& c : cases) {
    FaultyDisk::reset();
    FaultyDisk::failWrites = c.failWrites;
    FaultyDisk::failWriteOut = c.failWriteOut;
    FaultyDisk::failFileSystemFlush = c.failFileSystemFlush;
    FaultyDisk::failDirectorySync = c.failDirectorySync;
    std::unique_ptr<VTempFile> file = VTempFile::getFresh();
    ASSERT_NE(file, nullptr);
    const std::uint32_t id = file->getFileID();
    file->writeString(std::string(c.size, 'm'));
    EXPECT_FALSE(VTempFile::submit(std::move(file))) << c.name;
    EXPECT_EQ(takeSubmitted(), nullptr) << c.name;
    EXPECT_FALSE(base_.exists(queue(msgName(id)))) << c.name;
    // A failing step leaves neither name, so nothing half-stored is queued.
    EXPECT_FALSE(base_.exists(queue(tmpName(id)))) << c.name;
  }
  FaultyDisk::reset();
  // Failures do not stick: with the switches off the next submit succeeds.
  EXPECT_NE(submitText("the disk works again\r\n"), nullptr);
}

TEST_F(VTempFileTest, AFailedSharedFlushFailsEverySubmitThatJoinedIt) {
  constexpr int kWriters = 8;
  ASSERT_TRUE(start());
  FaultyDisk::reset();
  // Every flush fails. The writers submit at the same time, so they may join flushes that others
  // started.
  FaultyDisk::failFileSystemFlush = true;
  VTempFile::setFileIO(&kFaultyDisk);
  std::vector<std::uint32_t> ids(kWriters, 0);
  std::vector<int> accepted(kWriters, -1);
  std::vector<std::thread> writers;
  for (int i = 0; i < kWriters; ++i) {
    writers.emplace_back([&, i] {
      std::unique_ptr<VTempFile> file = VTempFile::getFresh();
      if (file == nullptr) {
        return;
      }
      ids[static_cast<std::size_t>(i)] = file->getFileID();
      file->writeString("written together\r\n");
      accepted[static_cast<std::size_t>(i)] = VTempFile::submit(std::move(file)) ? 1 : 0;
    });
  }
  for (std::thread& writer : writers) {
    writer.join();
  }
  for (std::size_t i = 0; i < ids.size(); ++i) {
    ASSERT_NE(ids[i], 0u) << "writer " << i << " got no file";
    // Every writer is refused, including one that only joined a flush another writer started.
    EXPECT_EQ(accepted[i], 0) << "writer " << i;
    EXPECT_FALSE(base_.exists(queue(msgName(ids[i])))) << "writer " << i;
    EXPECT_FALSE(base_.exists(queue(tmpName(ids[i])))) << "writer " << i;
  }
  EXPECT_EQ(takeSubmitted(), nullptr);
  // Only the data was ever flushed (or tried): no file got as far as its new name.
  EXPECT_GE(VTempFile::flushCount(), 1u);
  // Writers that joined one flush share it, so there is at least one flush and at most one per
  // writer.
  EXPECT_LE(VTempFile::flushCount(), static_cast<std::uint64_t>(kWriters));
}

TEST_F(VTempFileTest, SubmitNeverReplacesAQueuedMessage) {
  ASSERT_TRUE(start());
  std::unique_ptr<VTempFile> file = VTempFile::getFresh();
  ASSERT_NE(file, nullptr);
  const std::uint32_t id = file->getFileID();
  // A message is planted under the ID the file already holds, as if it had been queued before.
  base_.write(queue(msgName(id)), "queued earlier");
  file->writeString("new message");
  ASSERT_TRUE(VTempFile::submit(std::move(file)));
  std::unique_ptr<VTempFile> submitted = takeSubmitted();
  ASSERT_NE(submitted, nullptr);
  // The submit moved to another ID instead of replacing the planted message.
  EXPECT_NE(submitted->getFileID(), id);
  EXPECT_EQ(base_.read(queue(msgName(id))), "queued earlier");
  EXPECT_EQ(base_.read(queue(msgName(submitted->getFileID()))), "new message");
  EXPECT_FALSE(base_.exists(queue(tmpName(id))));
}

TEST_F(VTempFileTest, DiscardDeletesAndReleaseKeepsUntilNextStart) {
  ASSERT_TRUE(start());
  std::unique_ptr<VTempFile> discarded = VTempFile::getFresh();
  std::unique_ptr<VTempFile> released = VTempFile::getFresh();
  ASSERT_NE(discarded, nullptr);
  ASSERT_NE(released, nullptr);
  const std::uint32_t discardedID = discarded->getFileID();
  const std::uint32_t releasedID = released->getFileID();
  VTempFile::discard(std::move(discarded));
  // Released without discard, so its .tmp stays on disk.
  released.reset();
  EXPECT_FALSE(base_.exists(queue(tmpName(discardedID))));
  EXPECT_TRUE(base_.exists(queue(tmpName(releasedID))));
  stop();
  // close deleted the unused ready files; the next start deletes the released one.
  ASSERT_TRUE(start());
  // The next start's cleanup deletes .tmp leftovers, released ones included.
  EXPECT_FALSE(base_.exists(queue(tmpName(releasedID))));
}

TEST_F(VTempFileTest, NoFileAfterStopAndWaitersAreWoken) {
  ASSERT_TRUE(start());
  std::vector<std::thread> takers;
  for (int t = 0; t < 4; ++t) {
    takers.emplace_back([] {
      // Bounded: the pool is stopped while these run, after which getFresh returns nullptr.
      for (int i = 0; i < 100000; ++i) {
        std::unique_ptr<VTempFile> file = VTempFile::getFresh();
        if (file == nullptr) {
          return;
        }
        VTempFile::discard(std::move(file));
      }
    });
  }
  // The pool stops while the takers loop: each must come out with nullptr rather than keep
  // waiting.
  VTempFile::stopCreating();
  for (std::thread& taker : takers) {
    taker.join();
  }
  EXPECT_EQ(VTempFile::getFresh(), nullptr);
}

TEST_F(VTempFileTest, CreatorFailureEndsEveryWait) {
  ASSERT_TRUE(start());
  // The creator can no longer create files: it gives up and requests shutdown.
  std::filesystem::rename(base_.file("Queue"), base_.file("Gone"));
  std::vector<std::thread> takers;
  for (int t = 0; t < 3; ++t) {
    takers.emplace_back([] {
      for (int i = 0; i < 100; ++i) {  // at most the files made before the failure
        if (VTempFile::getFresh() == nullptr) {
          return;
        }
      }
      ADD_FAILURE() << "getFresh kept returning files";
    });
  }
  for (std::thread& taker : takers) {
    taker.join();
  }
  EXPECT_TRUE(endFlag.load());
  std::filesystem::rename(base_.file("Gone"), base_.file("Queue"));
}

TEST_F(VTempFileTest, StartFailsWithoutUsableDirectories) {
  // A regular file where the queue directory should be makes startCreating fail.
  base_.write("Queue", "a file where the directory should be");
  EXPECT_FALSE(start());
  // Without a start there is no pool to take a file from.
  EXPECT_EQ(VTempFile::getFresh(), nullptr);
}

TEST_F(VTempFileTest, BadFilesNeverOverwritten) {
  ASSERT_TRUE(start());
  base_.write("BadFiles/123.msg", "bad before");
  base_.write(queue("123.msg"), "bad now");
  base_.write(queue("124.msg"), "also bad");
  // BadFiles already has 123.msg, so the move takes the name 123.msg.1 instead of overwriting it.
  EXPECT_TRUE(MoveMessageFileToBad(123));
  EXPECT_TRUE(MoveMessageFileToBad(124));
  EXPECT_EQ(base_.read("BadFiles/123.msg"), "bad before");
  EXPECT_EQ(base_.read("BadFiles/123.msg.1"), "bad now");
  EXPECT_EQ(base_.read("BadFiles/124.msg"), "also bad");
  EXPECT_FALSE(base_.exists(queue("123.msg")));
  // Moving a message that does not exist returns false.
  EXPECT_FALSE(MoveMessageFileToBad(125));  // nothing to move

  base_.write(queue("126.msg"), "done");
  // Deleting removes the message outright instead of moving it to BadFiles.
  EXPECT_TRUE(DeleteMessageFile(126));
  EXPECT_FALSE(base_.exists(queue("126.msg")));
  EXPECT_FALSE(base_.exists("BadFiles/126.msg"));
}

TEST_F(VTempFileTest, SettingsKeepTheLogLevelInRange) {
  struct Case {
    const char* value;
    bool accepted;
    int level;
  };
  // Levels 0 to 5 are accepted. 6 and -1 are refused, and the level keeps the last accepted value,
  // 0.
  const Case cases[] = {{"3", true, 3}, {"0", true, 0}, {"6", false, 0}, {"-1", false, 0}};
  for (const Case& c : cases) {
    VSettings settings;
    settings.addString(c.value, keyTempFilesLogLevel);
    EXPECT_EQ(VTempFile::setSettings(settings), c.accepted) << c.value;
    EXPECT_EQ(theTempFilerLogLevel.load(), c.level) << c.value;
  }
  VSettings out;
  VTempFile::getSettings(out);
  std::int32_t level = -1;
  // getSettings writes the level back, and it reads within 0 to 5.
  EXPECT_TRUE(out.getInt(level, 0, 5, keyTempFilesLogLevel));
  EXPECT_EQ(level, 0);
  // Leaves the level at 1 for the tests that follow.
  theTempFilerLogLevel.store(1);
}
