#pragma once
// Queue-wide state of VTempFile, shared by its source files only.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/VLock.h"
#include "queue/VQueueJournal.h"
#include "queue/VTempFile.h"
#include "queue/VTempFileGroupFlush.h"
#include "queue/VTempFileQueue.h"

struct VTempFileState {
  // Guards seqID, fileCounter and the writes of the "seq" file.
  std::mutex idMutex;
  std::uint32_t seqID = 0;  // 0 before start
  std::uint32_t fileCounter = 0;

  // Set by startCreating and cleared by close, both on the main thread while no other queue
  // thread runs; read freely in between.
  std::string queueDirectoryName;
  std::string badDirectoryName;
  // The group flush of the queue's file system. Every submit joins it twice: for its data
  // (before the rename) and for its new name (after), so one flush serves the data of some
  // files and the names of others.
  std::unique_ptr<VTempFileGroupFlush> queueFlush;
  // The queue journal; nullptr when off or not usable (then every submit flushes twice).
  std::unique_ptr<VQueueJournal> journal;
  // "QueueJournalSize"; -1 while the settings did not name it: the server's start then takes
  // the default, a start with directories given (tests, benchmarks) no journal.
  std::atomic<std::int32_t> journalMegabytes{-1};
  std::atomic<std::int32_t> checkpointMilliseconds{kQueueJournalCheckpointIntervalDefault};

  // Guards the pool pointer (not the pool, which has its own lock).
  std::mutex poolMutex;
  std::shared_ptr<VTempFileQueue> freshTempFiles;

  std::unique_ptr<VLock> createLock;  // 0 = pool full enough, 1 = run, 2 = creator finished
  std::thread creatorThread;
  std::atomic<bool> creatorRunning{false};
  std::atomic<bool> stopNewFiles{true};

  // Enqueuer thread only (after start-up).
  std::vector<std::string> oldFiles;
  std::size_t oldFilesIndex = 0;

  std::mutex sinkMutex;  // guards submitSink
  VTempFile::SubmitSink submitSink;

  std::atomic<const VTempFileIO*> io{nullptr};
};

VTempFileState& TempFileState();
// The writes in force (the real ones unless a test replaced them).
const VTempFileIO& TempFileIO();
// The path of a queue file with the given extension.
std::string QueueFilePath(std::uint32_t fileID, const char* extension);
// Renames without ever replacing `to`; errno EEXIST when it exists. 0 or -1 like rename.
int RenameNoReplace(const std::string& from, const std::string& to);
// The file ID of a queue file name "<decimal>.<extension>", or 0 when the name is something
// else (IDs are unsigned 32-bit; a name beyond that range is not a queue file).
std::uint32_t QueueFileID(std::string_view name, std::string_view extension);
