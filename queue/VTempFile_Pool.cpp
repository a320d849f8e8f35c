// The queue-wide services of VTempFile: start and stop, the pool of ready files and its
// creator thread, the files of the previous run, and the settings.

#include "queue/VTempFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <utility>

#include "core/VFiles.h"
#include "core/VServer.h"
#include "core/VSettings.h"
#include "queue/VTempFile_private.h"

std::atomic<int> theTempFilerLogLevel{1};

namespace {

VStatus RealWrite(int fd, const void* bytes, std::size_t length) {
  return WriteToFile(fd, bytes, length);
}

int RealWriteOut(int fd) {
  return ::sync_file_range(
      fd, 0, 0, SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
}

const VTempFileIO kRealIO{&RealWrite, &RealWriteOut, &::syncfs, &::fsync};

std::shared_ptr<VTempFileQueue> Pool() {
  VTempFileState& state = TempFileState();
  std::lock_guard<std::mutex> guard(state.poolMutex);
  return state.freshTempFiles;
}

// After the creator stopped or failed: no file is handed out any more, and everybody waiting
// for one is woken to get nullptr.
void StopPool() {
  TempFileState().stopNewFiles.store(true);
  if (std::shared_ptr<VTempFileQueue> pool = Pool()) {
    pool->stopPut();
    pool->abortGetters();
  }
}

void CreateFiles() {
  VTempFileState& state = TempFileState();
  std::shared_ptr<VTempFileQueue> pool = Pool();
  for (;;) {
    if (state.stopNewFiles.load()) {
      break;
    }
    CheckIfEnoughFree();
    state.createLock->lockWhenCondition(1);
    state.createLock->unlockWithCondition(0);
    if (state.stopNewFiles.load()) {
      break;
    }
    std::unique_ptr<VTempFile> file = VTempFile::init(0);
    if (file == nullptr) {
      TempFileLog(0, "creator aborted");
      AbendServer();  // first, so that whoever is woken below sees the shutdown request
      StopPool();
      break;
    }
    pool->put(std::move(file));
  }
}

void Creator() {
  VTempFileState& state = TempFileState();
  TempFileLog(2, "creator thread started");
  // A creator that cannot make files cannot go on (every session waits for them), so it asks
  // the server to shut down, as when a file cannot be created.
  auto giveUp = [](const char* what) {
    TempFileLog(0, "creator aborted: %s", what);
    AbendServer();
    StopPool();
  };
  try {
    CreateFiles();
  } catch (const std::exception& e) {
    giveUp(e.what());
  } catch (...) {
    giveUp("exception raised");
  }
  state.createLock->lock();
  state.creatorRunning.store(false);
  TempFileLog(2, "creator thread finished");
  state.createLock->unlockWithCondition(2);
}

void ForgetDirectories() {
  VTempFileState& state = TempFileState();
  state.journal.reset();  // a last checkpoint: the next start has nothing to replay
  state.queueFlush.reset();
  state.queueDirectoryName.clear();
  state.badDirectoryName.clear();
  state.oldFiles.clear();
  state.oldFilesIndex = 0;
}

}  // namespace

VTempFileState& TempFileState() {
  static VTempFileState state;
  return state;
}

const VTempFileIO& TempFileIO() {
  const VTempFileIO* io = TempFileState().io.load();
  return io != nullptr ? *io : kRealIO;
}

void VTempFile::setFileIO(const VTempFileIO* io) {
  VTempFileState& state = TempFileState();
  state.io.store(io);
  if (state.queueFlush != nullptr) {
    state.queueFlush->setFlushFunction(TempFileIO().flushFileSystem);
    state.queueFlush->setSingleFileFunction(TempFileIO().sync);
  }
}

void VTempFile::setSubmitSink(SubmitSink sink) {
  VTempFileState& state = TempFileState();
  std::lock_guard<std::mutex> guard(state.sinkMutex);
  state.submitSink = std::move(sink);
}

std::string VTempFile::queueDirectoryName() {
  return TempFileState().queueDirectoryName;
}
std::uint64_t VTempFile::flushCount() {
  const VTempFileState& state = TempFileState();
  return (state.queueFlush != nullptr ? state.queueFlush->flushCount() : 0) +
         (state.journal != nullptr ? state.journal->flushCount() : 0);
}

VQueueJournal* VTempFile::journal() {
  return TempFileState().journal.get();
}

std::string VTempFile::badDirectoryName() {
  return TempFileState().badDirectoryName;
}

bool VTempFile::startCreating() {
  std::int32_t unset = -1;
  TempFileState().journalMegabytes.compare_exchange_strong(unset, kQueueJournalSizeDefault);
  return startCreating(PathInBaseDirectory("Queue"), PathInBaseDirectory("BadFiles"));
}

bool VTempFile::startCreating(const std::string& queueDirectory, const std::string& badDirectory) {
  VTempFileState& state = TempFileState();
  if (state.creatorRunning.load() || state.freshTempFiles != nullptr) {
    return false;  // already started
  }
  state.queueDirectoryName = queueDirectory;
  state.badDirectoryName = badDirectory;
  bool ok = CheckAndCreateDirectory(queueDirectory) && CheckAndCreateDirectory(badDirectory);
  const std::string seqPath = JoinPath(queueDirectory, seqFileName);
  if (ok && !FileExists(seqPath)) {
    ok = WriteFileAtomically(seqPath, "00").ok();
  }
  ok = ok && RestoreSeqID();
  if (ok) {
    // Before the queue directory is listed: the files replay writes are queued like the rest.
    bool replayFailed = false;
    state.journal = VQueueJournal::Open(
        queueDirectory,
        static_cast<std::uint64_t>(std::max(0, state.journalMegabytes.load())) * 1024 * 1024,
        replayFailed);
    ok = !replayFailed;
  }
  if (ok && CleanQueueDirectory()) {
    TempFileLog(0, "SeqID has been increased to %u", state.seqID);
  }
  ok = ok && UpdateSeqID();
  if (!ok) {
    ForgetDirectories();
    state.stopNewFiles.store(true);
    return false;
  }
  state.queueFlush = std::make_unique<VTempFileGroupFlush>(queueDirectory, "queue flush",
                                                           TempFileIO().flushFileSystem);
  state.queueFlush->setSingleFileFunction(TempFileIO().sync);
  if (state.journal != nullptr) {
    state.journal->startCheckpoints(state.checkpointMilliseconds.load());
  }
  {
    std::lock_guard<std::mutex> guard(state.poolMutex);
    state.freshTempFiles = VTempFileQueue::create("fresh files", true);
  }
  state.createLock = std::make_unique<VLock>("create fresh");
  state.stopNewFiles.store(false);
  state.creatorRunning.store(true);
  state.creatorThread = std::thread(Creator);
  return true;
}

void CheckIfEnoughFree() {
  VTempFileState& state = TempFileState();
  if (state.stopNewFiles.load() || state.createLock == nullptr) {
    return;
  }
  std::shared_ptr<VTempFileQueue> pool = Pool();
  state.createLock->lock();
  // Checked again under the lock: stopCreating may have just raised condition 1 for the
  // creator, and lowering it here would leave the creator asleep for ever.
  const bool run = state.stopNewFiles.load() || (pool != nullptr && pool->count() < keepFresh);
  state.createLock->unlockWithCondition(run ? 1 : 0);
}

std::unique_ptr<VTempFile> VTempFile::getFresh() {
  VTempFileState& state = TempFileState();
  std::shared_ptr<VTempFileQueue> pool = Pool();
  if (state.stopNewFiles.load() || pool == nullptr) {
    return nullptr;
  }
  // Registered, so that stopping the pool wakes this thread.
  pool->getterStarted();
  std::unique_ptr<VTempFile> file = pool->get();
  pool->getterFinished();
  CheckIfEnoughFree();
  if (file != nullptr) {
    TempFileLog(2, "%f allocated", file->getFileID());
  } else {
    TempFileLog(1, "failed to allocate a file: pool is empty");
  }
  return file;
}

void VTempFile::stopCreating() {
  VTempFileState& state = TempFileState();
  state.stopNewFiles.store(true);
  std::shared_ptr<VTempFileQueue> pool = Pool();
  if (pool != nullptr) {
    pool->stopPut();
  }
  if (state.createLock != nullptr) {
    state.createLock->lock();
    if (state.creatorRunning.load()) {
      state.createLock->unlockWithCondition(1);
      state.createLock->lockWhenCondition(2);
    }
    state.createLock->unlockWithCondition(0);
  }
  if (state.creatorThread.joinable()) {
    state.creatorThread.join();
  }
  if (pool != nullptr) {
    pool->abortGetters();
  }
  TempFileLog(2, "creating stopped");
}

void VTempFile::close() {
  VTempFileState& state = TempFileState();
  if (!state.stopNewFiles.load() || state.creatorThread.joinable()) {
    stopCreating();  // closing a running pool would wait for ever for its getters
  }
  std::shared_ptr<VTempFileQueue> pool = Pool();
  if (pool != nullptr) {
    pool->waitForGettersFinish();  // deletes the unused ready files
  }
  {
    std::lock_guard<std::mutex> guard(state.poolMutex);
    state.freshTempFiles.reset();
  }
  pool.reset();
  state.createLock.reset();
  ForgetDirectories();
  state.journalMegabytes.store(-1);  // the next start reads the settings again
  {
    std::lock_guard<std::mutex> guard(state.idMutex);
    state.fileCounter = 0;
    state.seqID = 0;
  }
  TempFileLog(2, "service closed");
}

std::unique_ptr<VTempFile> VTempFile::getOldFile() {
  VTempFileState& state = TempFileState();
  while (state.oldFilesIndex < state.oldFiles.size()) {
    const std::string& name = state.oldFiles[state.oldFilesIndex++];
    const std::uint32_t fileID = QueueFileID(name, messageExtension);
    if (fileID == 0) {
      continue;
    }
    if (std::unique_ptr<VTempFile> file = init(fileID)) {
      return file;
    }
    // A file that cannot be reopened stays where it is for the next start.
  }
  state.oldFiles.clear();
  state.oldFiles.shrink_to_fit();
  state.oldFilesIndex = 0;
  return nullptr;
}

std::vector<std::uint32_t> VTempFile::takeOldFileIDs() {
  VTempFileState& state = TempFileState();
  std::vector<std::uint32_t> fileIDs;
  for (; state.oldFilesIndex < state.oldFiles.size(); ++state.oldFilesIndex) {
    if (const std::uint32_t fileID =
            QueueFileID(state.oldFiles[state.oldFilesIndex], messageExtension)) {
      fileIDs.push_back(fileID);
    }
  }
  state.oldFiles.clear();
  state.oldFiles.shrink_to_fit();
  state.oldFilesIndex = 0;
  // IDs are handed out in increasing order, so this is the order the messages came in (up to
  // the files a session kept for a while): a queue read in bit by bit delivers its oldest
  // mail first, not in the directory's hash order.
  std::sort(fileIDs.begin(), fileIDs.end());
  return fileIDs;
}

void VTempFile::getSettings(VSettings& settings) {
  const VTempFileState& state = TempFileState();
  settings.addInt(theTempFilerLogLevel.load(), keyTempFilesLogLevel);
  const std::int32_t megabytes = state.journalMegabytes.load();
  settings.addInt(megabytes < 0 ? kQueueJournalSizeDefault : megabytes, keyQueueJournalSize);
  settings.addInt(state.checkpointMilliseconds.load(), keyQueueJournalCheckpointInterval);
}

bool VTempFile::setSettings(const VSettings& settings) {
  VTempFileState& state = TempFileState();
  std::int32_t level = theTempFilerLogLevel.load();
  std::int32_t megabytes = state.journalMegabytes.load();
  if (megabytes < 0) {
    megabytes = kQueueJournalSizeDefault;
  }
  std::int32_t interval = state.checkpointMilliseconds.load();
  if (!settings.getInt(level, tempFileSettingRules[0]) ||
      !settings.getInt(megabytes, tempFileSettingRules[1]) ||
      !settings.getInt(interval, tempFileSettingRules[2])) {
    return false;
  }
  theTempFilerLogLevel.store(level);
  if (settings.contains(keyQueueJournalSize)) {
    state.journalMegabytes.store(megabytes);
  }
  state.checkpointMilliseconds.store(interval);
  return true;
}
