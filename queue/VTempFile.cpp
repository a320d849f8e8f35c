#include "queue/VTempFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "core/VFiles.h"
#include "core/VServer.h"
#include "queue/VMessageSigner.h"
#include "queue/VQueueJournal.h"
#include "queue/VTempFile_private.h"

namespace {

// How many IDs a new file may skip because their names are taken before creation gives up.
constexpr int kMaxIDAttempts = 1000;

}  // namespace

VTempFile::VTempFile(std::uint32_t fileID, bool newFile, VFileDescriptor file)
    : theFile_(std::move(file)), fileID_(fileID), newFile_(newFile), submitted_(!newFile) {}

std::unique_ptr<VTempFile> VTempFile::init(std::uint32_t oldFileID) {
  if (oldFileID != 0) {
    const std::string path = QueueFilePath(oldFileID, messageExtension);
    VFileDescriptor fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
    if (!fd) {
      const int error = errno;
      ConsoleLine("failed to open " + path + ": " + std::strerror(error));
      TempFileLog(0, "Failed to open the %s file %f. %e", "old", oldFileID, error);
      return nullptr;
    }
    const off_t end = ::lseek(fd.get(), 0, SEEK_END);
    if (end < 0) {
      TempFileLog(0, "Failed to open the %s file %f. %e", "old", oldFileID, errno);
      return nullptr;
    }
    std::unique_ptr<VTempFile> file(new VTempFile(oldFileID, false, std::move(fd)));
    file->filePosition_ = static_cast<std::uint64_t>(end);
    file->fileSize_ = static_cast<std::uint64_t>(end);
    TempFileLog(4, "%f reopened from the old queue", oldFileID);
    return file;
  }

  // A new ID is skipped when its "msg" exists (a queued message from an earlier wrap of the
  // sequence) or its "tmp" exists; O_EXCL makes the second check exact.
  for (int attempt = 0; attempt < kMaxIDAttempts; ++attempt) {
    const std::uint32_t fileID = GetUniqueueID();
    if (FileExists(QueueFilePath(fileID, messageExtension))) {
      TempFileLog(1, "%f skipped: a queued message has this ID", fileID);
      continue;
    }
    const std::string path = QueueFilePath(fileID, tempExtension);
    VFileDescriptor fd(
        ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, kFilePermissions));
    if (!fd && errno == EEXIST) {
      continue;
    }
    if (!fd) {
      const int error = errno;
      ConsoleLine("failed to create " + path + ": " + std::strerror(error));
      TempFileLog(0, "Failed to create the temp file %f. %e", fileID, error);
      return nullptr;
    }
    (void)::fchmod(fd.get(), kFilePermissions);  // whatever the umask took away
    TempFileLog(5, "%f created", fileID);
    return std::unique_ptr<VTempFile>(new VTempFile(fileID, true, std::move(fd)));
  }
  TempFileLog(0, "Failed to create the temp file %f. %e", 0u, EEXIST);
  return nullptr;
}

VTempFile::~VTempFile() {
  (void)closeFile();
  if (deleteFile_ && !submitted_) {
    if (::unlink(QueueFilePath(fileID_, tempExtension).c_str()) == 0) {
      TempFileLog(2, "%f discarded", fileID_);
    } else {
      TempFileLog(0, "%f failed to delete", fileID_);
    }
  } else {
    TempFileLog(4, "%f released", fileID_);
  }
}

void VTempFile::discard(std::unique_ptr<VTempFile> file) {
  if (file != nullptr) {
    file->deleteFile_ = true;
  }
}

std::uint64_t VTempFile::getFileSize() const {
  return fileSize_ != 0 ? fileSize_ : filePosition_ + inFileBuffer_;
}

VFileDescriptor VTempFile::passFileHandle() {
  return std::move(theFile_);
}

VStatus VTempFile::closeFile() {
  if (!theFile_) {
    return VStatus::OK();
  }
  VStatus status = theFile_.close();
  TempFileLog(5, "%f closed", fileID_);
  return status;
}

void VTempFile::writeBufferedBytes() {
  if (inFileBuffer_ == 0 || writeFailed_) {
    return;
  }
  if (!theFile_) {
    writeFailed_ = true;
    return;
  }
  VStatus status = TempFileIO().write(theFile_.get(), fileBuffer_.data(), inFileBuffer_);
  if (!status.ok()) {
    writeFailed_ = true;
    TempFileLog(0, "%f failed to write: %s", fileID_, status.text());
  }
}

void VTempFile::writeBuffer(const void* bytes, std::size_t length) {
  const char* next = static_cast<const char*>(bytes);
  if (signature_ != nullptr) {
    signature_->addBody(std::string_view(next, length));
  }
  while (length > 0) {
    const std::size_t slice = std::min(length, kBufferSize - inFileBuffer_);
    if (slice == 0) {
      // The buffer is full and more is coming: it goes to the file in one piece.
      writeBufferedBytes();
      filePosition_ += inFileBuffer_;
      inFileBuffer_ = 0;
      continue;
    }
    std::memcpy(fileBuffer_.data() + inFileBuffer_, next, slice);
    inFileBuffer_ += slice;
    next += slice;
    length -= slice;
  }
}

VStatus VTempFile::renameToMessage() {
  const std::string from = QueueFilePath(fileID_, tempExtension);
  std::uint32_t target = fileID_;
  for (int attempt = 0; attempt < kMaxIDAttempts; ++attempt) {
    if (RenameNoReplace(from, QueueFilePath(target, messageExtension)) == 0) {
      if (target != fileID_) {
        TempFileLog(1, "%f submitted as %f: its ID was taken", fileID_, target);
      }
      fileID_ = target;
      submitted_ = true;
      return VStatus::OK();
    }
    if (errno != EEXIST) {
      break;
    }
    target = GetUniqueueID();  // never replace a queued message: take another name
  }
  TempFileLog(0, "%f failed to change the extension", fileID_);
  return VStatus::Error("failed to change the extension");
}

void VTempFile::writeTail() {
  writeBufferedBytes();
  filePosition_ += inFileBuffer_;
  inFileBuffer_ = 0;
  fileSize_ = filePosition_;
}

VStatus VTempFile::storeData() {
  writeTail();
  const VTempFileIO& io = TempFileIO();
  VTempFileGroupFlush* dataFlush = TempFileState().queueFlush.get();
  if (!writeFailed_ && theFile_) {
    // Each writer pushes out its own data, in parallel with the others and hearing of its own
    // write errors; the shared flush after it then only has to make it durable.
    const int done = dataFlush != nullptr ? io.writeOut(theFile_.get()) : io.sync(theFile_.get());
    if (done != 0) {
      TempFileLog(0, "%f failed to flush. %e", fileID_, errno);
      writeFailed_ = true;
    }
  }
  if (!writeFailed_ && theFile_ && dataFlush != nullptr) {
    VStatus flushed = dataFlush->flush(theFile_.get());
    if (!flushed.ok()) {
      TempFileLog(0, "%f failed to flush: %s", fileID_, flushed.text());
      writeFailed_ = true;
    }
  }
  if (!closeFile().ok()) {
    writeFailed_ = true;
  }
  return writeFailed_ ? VStatus::Error("failed to store the message") : VStatus::OK();
}

VStatus VTempFile::commit() {
  if (!newFile_ || submitted_) {
    return VStatus::Error("not a file being composed");
  }
  if (signature_ != nullptr) {
    VStatus signedText = finishSignature();
    if (!signedText.ok()) {
      (void)closeFile();
      return signedText;
    }
  }
  if (VQueueJournal* journal = TempFileState().journal.get()) {
    // The file is all written first: a full disk shows here, before anything is acknowledged.
    writeTail();
    if (!writeFailed_ && theFile_) {
      if (const std::optional<VQueueJournal::Ticket> ticket =
              journal->append(fileID_, theFile_.get(), fileSize_)) {
        return commitJournaled(*journal, *ticket);
      }
    }
    // Too large for the journal, or the journal is out of order: the old way.
  }
  return commitWithoutJournal();
}

VStatus VTempFile::commitWithoutJournal() {
  // The data is durable before the file gets its "msg" name: a name that reaches the disk
  // never points at a file cut short.
  VStatus stored = storeData();
  if (!stored.ok()) {
    return stored;
  }
  TempFileLog(2, "%f composed", fileID_);
  VStatus renamed = renameToMessage();
  if (!renamed.ok()) {
    return renamed;
  }
  return storeName();
}

VStatus VTempFile::storeName() {
  VTempFileGroupFlush* nameFlush = TempFileState().queueFlush.get();
  VStatus synced = nameFlush != nullptr ? nameFlush->flush(VTempFileGroupFlush::kTheDirectory)
                                        : SyncDirectory(TempFileState().queueDirectoryName);
  return synced.ok() ? synced : dropMessage(synced);
}

VStatus VTempFile::dropMessage(VStatus why) {
  // The sender is told the message was not taken, so it must not be delivered either.
  TempFileLog(0, "%f failed to store the new name: %s", fileID_, why.text());
  (void)::unlink(QueueFilePath(fileID_, messageExtension).c_str());
  return why;
}

VStatus VTempFile::commitJournaled(VQueueJournal& journal, const VQueueJournal::Ticket& ticket) {
  VStatus flushed = journal.flush(ticket);
  if (!flushed.ok() && journal.removed()) {
    journal.cancel(ticket);
    return commitWithoutJournal();
  }
  if (!closeFile().ok() && flushed.ok()) {
    flushed = VStatus::Error("failed to store the message");
  }
  if (!flushed.ok()) {
    TempFileLog(0, "%f failed to flush: %s", fileID_, flushed.text());
    writeFailed_ = true;
    journal.cancel(ticket);  // the sender hears of a failure: replay must not store it
    return flushed;
  }
  TempFileLog(2, "%f composed", fileID_);
  VStatus renamed = renameToMessage();
  if (!renamed.ok()) {
    journal.cancel(ticket);
    return renamed;
  }
  if (fileID_ != ticket.fileID) {
    // Its record names the ID it was composed under: this file is made durable the old way.
    journal.cancel(ticket);
    return storeRenamedFile();
  }
  journal.settle(ticket);
  // Asked after the rename: a removal noticed later flushes the file system, and with it
  // this file; one noticed already leaves this file to its own flushes.
  return journal.removed() ? storeRenamedFile() : VStatus::OK();
}

VStatus VTempFile::storeRenamedFile() {
  VFileDescriptor renamedFile(OpenMessageFile(fileID_));
  if (!renamedFile || TempFileIO().sync(renamedFile.get()) != 0) {
    return dropMessage(VStatus::Error("failed to flush the renamed file"));
  }
  return storeName();
}

VStatus VTempFile::submitComposed(std::unique_ptr<VTempFile> file) {
  if (file->writeFailed()) {
    discard(std::move(file));
    return VStatus::Error("the queue file could not be written");
  }
  if (!submit(std::move(file))) {
    return VStatus::Error("the queue file could not be stored");
  }
  return VStatus::OK();
}

bool VTempFile::submit(std::unique_ptr<VTempFile> file) {
  if (file == nullptr) {
    return false;
  }
  if (!file->commit().ok()) {
    discard(std::move(file));
    return false;
  }
  VTempFileState& state = TempFileState();
  SubmitSink sink;
  {
    std::lock_guard<std::mutex> guard(state.sinkMutex);
    sink = state.submitSink;
  }
  if (sink) {
    sink(std::move(file));
  }
  // Without a sink the file is released and stays queued for the next start.
  return true;
}

bool VTempFile::reopenSubmitted() {
  if (!theFile_) {
    theFile_ = OpenMessageFile(fileID_);
    if (theFile_) {
      TempFileLog(5, "%f reopened", fileID_);
    } else {
      TempFileLog(0, "%f failed to reopen submitted file", fileID_);
    }
  }
  return theFile_.valid();
}

bool VTempFile::refillCache(std::uint64_t offset) {
  filePosition_ = offset;
  inFileBuffer_ = 0;
  if (!theFile_) {
    return false;
  }
  const ssize_t got =
      ::pread(theFile_.get(), fileBuffer_.data(), kBufferSize, static_cast<off_t>(offset));
  if (got <= 0) {
    return false;
  }
  inFileBuffer_ = static_cast<std::size_t>(got);
  return true;
}

std::size_t VTempFile::readHeaderLine(std::uint64_t& offset, std::string& line,
                                      std::size_t maxLength) {
  line.clear();
  if (offset >= fileSize_) {
    return 0;
  }
  if (offset < filePosition_) {
    inFileBuffer_ = 0;  // the cache only moves forward
  }
  bool afterLineEnd = false;
  while (offset < fileSize_) {
    if (offset < filePosition_ || offset >= filePosition_ + inFileBuffer_) {
      if (!refillCache(offset)) {
        break;
      }
    }
    char& cached = fileBuffer_[static_cast<std::size_t>(offset - filePosition_)];
    if (cached == '\t') {
      cached = ' ';
    }
    const char c = cached;
    // A line end followed by a blank continues the line (unfolding); an empty line stands
    // alone.
    if (afterLineEnd && (line.empty() || c != ' ')) {
      break;
    }
    afterLineEnd = false;
    if (c == '\r') {
      offset = std::min(offset + 2, fileSize_);  // the LF after it is not looked at
      afterLineEnd = true;
    } else {
      ++offset;
      if (line.size() < maxLength) {
        line += c;
      }
    }
  }
  TempFileLog(5, "%f scanner: %p", fileID_, VLogBytes{line.data(), line.size()});
  return line.size();
}
