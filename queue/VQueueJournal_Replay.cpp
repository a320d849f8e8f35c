// VQueueJournal (Replay): at start, every message the journal holds past its checkpoint and
// whose queue file is missing or not whole is written out again; then the journal opens for
// appending. Replay may be interrupted at any point and run again: it only ever writes a
// message's own bytes under its own name, and moves the checkpoint after everything is on disk.

#include "queue/VQueueJournal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unordered_map>

#include "core/VFiles.h"
#include "core/VLog.h"
#include "core/VServer.h"
#include "queue/VQueueJournal_private.h"

namespace {

constexpr std::size_t kZeroChunk = 1 << 20;

std::string JournalPath(const std::string& queueDirectory) {
  return JoinPath(queueDirectory, journalFileName);
}

std::string QueuePath(const std::string& queueDirectory, std::uint32_t fileID,
                      const char* extension) {
  return JoinPath(queueDirectory, std::to_string(fileID) + "." + extension);
}

VStatus Failed(const std::string& what) {
  return VStatus::Error(what + ": " + std::strerror(errno));
}

// Writes the queue file `fileID` with `bytes`: "tmp", then renamed over the "msg" name.
VStatus WriteQueueFile(const std::string& queueDirectory, std::uint32_t fileID,
                       std::string_view bytes) {
  const std::string temp = QueuePath(queueDirectory, fileID, "tmp");
  VFileDescriptor fd(
      ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kFilePermissions));
  if (!fd || !WriteJournalBytes(fd.get(), 0, bytes, {}) || !fd.close().ok()) {
    (void)::unlink(temp.c_str());
    return Failed("cannot write " + temp);
  }
  if (::rename(temp.c_str(), QueuePath(queueDirectory, fileID, "msg").c_str()) != 0) {
    return Failed("cannot rename " + temp);
  }
  return VStatus::OK();
}

VStatus FlushQueueFileSystem(const std::string& queueDirectory) {
  VFileDescriptor directory(::open(queueDirectory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!directory || JournalIO().flushFileSystem(directory.get()) != 0) {
    return Failed("cannot flush " + queueDirectory);
  }
  return VStatus::OK();
}

// Moves a journal that cannot be read aside (its records are kept for a look by hand).
void SetAside(const std::string& path, const char* why) {
  ServerLog(0, "journal: %s is %s; kept as %s.bad, starting a new one", path, why, path);
  (void)::rename(path.c_str(), (path + ".bad").c_str());
}

// A new journal of `size` bytes: every block written once (zeros), so that an fdatasync of it
// never has to allocate, and a first checkpoint; made under another name and renamed.
VStatus CreateJournal(const std::string& queueDirectory, const std::string& path,
                      std::uint64_t size) {
  const std::string temp = path + ".new";
  VFileDescriptor fd(
      ::open(temp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, kFilePermissions));
  if (!fd) {
    return Failed("cannot create " + temp);
  }
  (void)::posix_fallocate(fd.get(), 0, static_cast<off_t>(size));
  const std::string zeros(kZeroChunk, '\0');
  for (std::uint64_t offset = 0; offset < size; offset += kZeroChunk) {
    const std::uint64_t length = std::min<std::uint64_t>(kZeroChunk, size - offset);
    if (!WriteJournalBytes(fd.get(), offset, std::string_view(zeros).substr(0, length), {})) {
      const VStatus failed = Failed("cannot write " + temp);
      (void)::unlink(temp.c_str());
      return failed;
    }
  }
  const std::string slot = EncodeJournalCheckpoint({1, kJournalDataStart, 1, size});
  if (!WriteJournalBytes(fd.get(), kJournalSlotOffsets[1], slot, {}) || ::fsync(fd.get()) != 0 ||
      !fd.close().ok() || ::rename(temp.c_str(), path.c_str()) != 0) {
    const VStatus failed = Failed("cannot make " + path);
    (void)::unlink(temp.c_str());
    return failed;
  }
  return SyncDirectory(queueDirectory);
}

}  // namespace

VResult<VQueueJournal::ReplayResult> VQueueJournal::Replay(const std::string& queueDirectory) {
  ReplayResult result;
  const std::string path = JournalPath(queueDirectory);
  VFileDescriptor fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  if (!fd) {
    return errno == ENOENT ? VResult<ReplayResult>(result) : Failed("cannot open " + path);
  }
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) {
    return Failed("cannot read " + path);
  }
  const auto size = static_cast<std::uint64_t>(status.st_size);
  const VJournalReader read = [&fd](std::uint64_t offset, std::size_t length, char* out) {
    for (std::size_t done = 0; done < length;) {
      const ssize_t got =
          ::pread(fd.get(), out + done, length - done, static_cast<off_t>(offset + done));
      if (got <= 0) {
        return false;
      }
      done += static_cast<std::size_t>(got);
    }
    return true;
  };
  std::string slots[2] = {std::string(kJournalSlotSize, '\0'), std::string(kJournalSlotSize, '\0')};
  std::optional<VJournalCheckpoint> checkpoint;
  if (read(kJournalSlotOffsets[0], kJournalSlotSize, slots[0].data()) &&
      read(kJournalSlotOffsets[1], kJournalSlotSize, slots[1].data())) {
    checkpoint = ChooseJournalCheckpoint(slots[0], slots[1]);
  }
  if (!checkpoint || checkpoint->fileSize != size) {
    SetAside(path, "not a queue journal");
    return result;
  }
  VJournalScan scan = ScanJournal(read, size, *checkpoint);
  // The last message record of each ID, unless a done record follows it.
  std::unordered_map<std::uint32_t, const VJournalScannedRecord*> pending;
  for (const VJournalScannedRecord& record : scan.records) {
    if (record.type == VJournalRecordType::kMessage) {
      ++result.records;
      pending[record.fileID] = &record;
    } else if (pending.erase(record.fileID) != 0) {
      ++result.done;
    }
  }
  for (const VJournalScannedRecord& record : scan.records) {
    const auto found = pending.find(record.fileID);
    if (found == pending.end() || found->second != &record) {
      continue;
    }
    const std::optional<std::string> stored =
        ReadWholeFile(QueuePath(queueDirectory, record.fileID, "msg"), record.payload.size() + 1);
    if (stored && SameQueueFile(record.payload, *stored)) {
      ++result.complete;
      continue;
    }
    if (VStatus written = WriteQueueFile(queueDirectory, record.fileID, record.payload);
        !written.ok()) {
      return written;
    }
    ++result.written;
    if (JournalIO().replayedFile != nullptr && !JournalIO().replayedFile(record.fileID)) {
      return VStatus::Error("replay stopped");
    }
  }
  if (!scan.records.empty()) {
    // The files are all on disk before the checkpoint says so.
    if (VStatus flushed = FlushQueueFileSystem(queueDirectory); !flushed.ok()) {
      return flushed;
    }
    const std::uint64_t tail = scan.endOffset >= size ? kJournalDataStart : scan.endOffset;
    const VJournalCheckpoint next{checkpoint->counter + 1, tail, scan.nextSequence, size};
    if (!WriteJournalBytes(fd.get(), kJournalSlotOffsets[next.counter % 2],
                           EncodeJournalCheckpoint(next), {}) ||
        JournalIO().flushJournal(fd.get()) != 0) {
      return Failed("cannot write the checkpoint of " + path);
    }
  }
  ServerLog(result.written != 0 ? 1 : 2,
            "journal: replayed %u messages (%u records past the checkpoint, %u already stored, "
            "%u removed before)",
            result.written, result.records, result.complete, result.done);
  return result;
}

std::unique_ptr<VQueueJournal> VQueueJournal::Open(const std::string& queueDirectory,
                                                   std::uint64_t size, bool& failed,
                                                   ReplayResult* replayed) {
  failed = false;
  VResult<ReplayResult> replay = Replay(queueDirectory);
  if (!replay.ok()) {
    // Its records stay: a later start replays them.
    ServerLog(0, "journal: replay failed: %s", replay.status().text());
    failed = true;
    return nullptr;
  }
  if (replayed != nullptr) {
    *replayed = replay.value();
  }
  const std::string path = JournalPath(queueDirectory);
  if (size == 0) {
    (void)::unlink(path.c_str());  // replayed and covered: nothing in it is needed any more
    return nullptr;
  }
  size = std::max<std::uint64_t>(size, 2 * kJournalDataStart) / 4096 * 4096;
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0 || static_cast<std::uint64_t>(status.st_size) != size) {
    if (VStatus created = CreateJournal(queueDirectory, path, size); !created.ok()) {
      ServerLog(1, "journal: %s; messages are flushed one by one", created.text());
      return nullptr;
    }
  }
  VFileDescriptor fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  std::string slots[2] = {std::string(kJournalSlotSize, '\0'), std::string(kJournalSlotSize, '\0')};
  for (int i = 0; fd && i < 2; ++i) {
    if (::pread(fd.get(), slots[i].data(), kJournalSlotSize,
                static_cast<off_t>(kJournalSlotOffsets[i])) !=
        static_cast<ssize_t>(kJournalSlotSize)) {
      fd.reset();
    }
  }
  const std::optional<VJournalCheckpoint> checkpoint =
      fd ? ChooseJournalCheckpoint(slots[0], slots[1]) : std::nullopt;
  if (!checkpoint) {
    ServerLog(1, "journal: %s cannot be opened; messages are flushed one by one", path);
    return nullptr;
  }
  return std::unique_ptr<VQueueJournal>(
      new VQueueJournal(queueDirectory, std::move(fd), size, *checkpoint));
}
