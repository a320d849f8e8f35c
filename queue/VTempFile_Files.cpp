// Queue file names, and the operations on submitted "msg" files.

#include "queue/VTempFile.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "core/VFiles.h"
#include "core/VServer.h"
#include "queue/VTempFile_private.h"

namespace {

// How many alternative names a file moved to "BadFiles" may try.
constexpr int kMaxBadFileNames = 100;

}  // namespace

std::string TempFileName(std::uint32_t fileID) {
  return JoinPath(TempFileState().queueDirectoryName, std::to_string(fileID));
}

std::string QueueFilePath(std::uint32_t fileID, const char* extension) {
  std::string path = TempFileName(fileID);
  path += '.';
  path += extension;
  return path;
}

int RenameNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
    return 0;
  }
  if (errno != EINVAL && errno != ENOSYS) {
    return -1;
  }
  // The file system cannot rename without replacing: a hard link fails on an existing name.
  if (::link(from.c_str(), to.c_str()) != 0) {
    return -1;
  }
  (void)::unlink(from.c_str());
  return 0;
}

std::uint32_t QueueFileID(std::string_view name, std::string_view extension) {
  const std::size_t dot = name.find('.');
  if (dot == 0 || dot == std::string_view::npos || name.substr(dot + 1) != extension) {
    return 0;
  }
  std::uint64_t value = 0;
  for (char c : name.substr(0, dot)) {
    if (c < '0' || c > '9') {
      return 0;
    }
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > UINT32_MAX) {
      return 0;
    }
  }
  return static_cast<std::uint32_t>(value);
}

VFileDescriptor OpenMessageFile(std::uint32_t fileID) {
  VFileDescriptor fd(::open(QueueFilePath(fileID, messageExtension).c_str(), O_RDWR | O_CLOEXEC));
  if (!fd) {
    ServerLog(0, "Failed to open Message File %u", fileID);
  }
  return fd;
}

bool DeleteMessageFile(std::uint32_t fileID) {
  // Before the file goes: a crash between the two must not let replay bring it back.
  if (VQueueJournal* journal = VTempFile::journal()) {
    journal->forget(fileID);
  }
  if (::unlink(QueueFilePath(fileID, messageExtension).c_str()) == 0) {
    ServerLog(2, "%f deleted", fileID);
    return true;
  }
  ServerLog(0, "%f failed to delete", fileID);
  return MoveMessageFileToBad(fileID);
}

bool MoveMessageFileToBad(std::uint32_t fileID) {
  const VTempFileState& state = TempFileState();
  const std::string from = QueueFilePath(fileID, messageExtension);
  const std::string name = std::to_string(fileID) + "." + messageExtension;
  std::string to = JoinPath(state.badDirectoryName, name);
  if (VQueueJournal* journal = VTempFile::journal()) {
    journal->forget(fileID);  // replay must not put it back into the queue
  }
  for (int n = 1; n <= kMaxBadFileNames; ++n) {
    if (RenameNoReplace(from, to) == 0) {
      ServerLog(0, "%f moved To Bad Files", fileID);
      return true;
    }
    if (errno != EEXIST) {
      break;
    }
    // An earlier file of this name is kept: the new one gets a numbered name beside it.
    to = JoinPath(state.badDirectoryName, name + "." + std::to_string(n));
  }
  ServerLog(0, "%f failed to move to Bad Files", fileID);
  return false;
}
