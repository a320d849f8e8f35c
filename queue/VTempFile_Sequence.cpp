// File IDs: the sequence number kept in the "seq" file, the counter within it, and the scan
// of the queue directory that keeps new IDs above the files of the previous run.

#include "queue/VTempFile.h"

#include <dirent.h>
#include <unistd.h>

#include <mutex>
#include <string>

#include "core/VFiles.h"
#include "core/VServer.h"
#include "core/VUtilities_Number.h"
#include "queue/VTempFile_private.h"

namespace {

// Above this a "msg" file found at start does not raise the sequence number: it belongs to
// the last stretch before the wrap, and raising past it would force an early wrap. Its ID is
// still never reused, since new files skip the IDs of existing "msg" files.
constexpr std::uint32_t kHighestRaisingSeqID = 214648;

std::string SeqFilePath() {
  return JoinPath(TempFileState().queueDirectoryName, seqFileName);
}

// Caller holds idMutex.
bool WriteSeqIDLocked(std::uint32_t seqID) {
  VStatus status = WriteFileAtomically(SeqFilePath(), std::to_string(seqID));
  if (!status.ok()) {
    TempFileLog(0, "failed to write seqID on disk");
    endFlag.store(true);
    return false;
  }
  return true;
}

std::vector<std::string> ListDirectory(const std::string& path) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) {
    return names;
  }
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") {
      names.push_back(name);
    }
  }
  ::closedir(dir);
  return names;
}

}  // namespace

std::uint32_t GetUniqueueID() {
  VTempFileState& state = TempFileState();
  std::lock_guard<std::mutex> guard(state.idMutex);
  if (state.fileCounter >= kMaxFileCounter) {
    state.seqID = state.seqID < kMaxSeqID ? state.seqID + 1 : 1;
    state.fileCounter = 0;
    (void)WriteSeqIDLocked(state.seqID);
  }
  ++state.fileCounter;
  return state.seqID * kFilesPerSeqID + state.fileCounter;
}

bool UpdateSeqID() {
  VTempFileState& state = TempFileState();
  std::lock_guard<std::mutex> guard(state.idMutex);
  return WriteSeqIDLocked(state.seqID);
}

bool RestoreSeqID() {
  VTempFileState& state = TempFileState();
  const std::optional<std::string> text = ReadWholeFile(SeqFilePath(), 64);
  if (!text) {
    ConsoleLine("+++ failed to read the 'seq' file");
    endFlag.store(true);
    return false;
  }
  const std::int64_t value = StringToNum(*text);
  {
    std::lock_guard<std::mutex> guard(state.idMutex);
    if (value < 0 || (value != static_cast<std::int64_t>(state.seqID) + 1 && state.seqID != 0)) {
      ConsoleLine("+++ bad value of seqID on disk: " + std::to_string(value) +
                  ". ourValue=" + std::to_string(state.seqID));
    } else {
      const std::int64_t stored = value >= kMaxSeqID ? 0 : value;
      state.seqID = static_cast<std::uint32_t>(stored) + 1;
      state.fileCounter = 0;
    }
  }
  return UpdateSeqID();
}

bool CleanQueueDirectory() {
  VTempFileState& state = TempFileState();
  state.oldFiles = ListDirectory(state.queueDirectoryName);
  state.oldFilesIndex = 0;
  bool raised = false;
  std::lock_guard<std::mutex> guard(state.idMutex);
  for (auto it = state.oldFiles.rbegin(); it != state.oldFiles.rend(); ++it) {
    if (QueueFileID(*it, tempExtension) != 0) {
      // Never completed, never acknowledged: nobody is waiting for these bytes.
      (void)::unlink(JoinPath(state.queueDirectoryName, *it).c_str());
      continue;
    }
    const std::uint32_t fileID = QueueFileID(*it, messageExtension);
    if (fileID == 0) {
      continue;
    }
    const std::uint32_t seq = fileID / kFilesPerSeqID;
    if (state.seqID <= seq && seq < kHighestRaisingSeqID) {
      state.seqID = seq + 1;
      state.fileCounter = 0;
      raised = true;
    }
  }
  return raised;
}
