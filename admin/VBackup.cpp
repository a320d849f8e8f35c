#include "admin/VBackup.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "accounts/VAccount.h"
#include "admin/VTarArchive.h"
#include "core/VBaseDirectoryLock.h"
#include "core/VFileDescriptor.h"
#include "mailbox/VUnixMailbox.h"
#include "queue/VJournalRecord.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* tQueueFolder = "Queue";
constexpr const char* tLogFolder = "SystemLogs";
constexpr std::string_view tUnfinishedQueueFile = ".tmp";
constexpr std::string_view tStoreMarkerEnd = ".store";
// A file that changes under every copy for this long is reported, not copied forever.
constexpr int kCopyAttemptsMax = 200;
constexpr auto kCopyRetryPause = std::chrono::milliseconds(25);
constexpr std::size_t kCopyBufferSize = 64 * 1024;

std::string SystemError(const std::string& what) {
  return what + ": " + std::strerror(errno);
}

VStatus WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t wrote = ::write(fd, bytes.data(), bytes.size());
    if (wrote < 0) {
      if (errno == EINTR) {
        continue;
      }
      return VStatus::Error(SystemError("cannot write the archive"));
    }
    bytes.remove_prefix(static_cast<std::size_t>(wrote));
  }
  return VStatus::OK();
}

// A mailbox's store marker as the server reads it at open: absent, unreadable, or the
// mailbox's size before the store under way.
struct VStoreMarker {
  bool present = false;
  std::optional<std::uint64_t> startSize;
  bool operator==(const VStoreMarker&) const = default;
};

VStoreMarker ReadMarker(const fs::path& file) {
  VStoreMarker marker;
  marker.startSize = VUnixMailbox::ReadStoreMarker(file.string(), marker.present);
  return marker;
}

// The bytes of a file of `size` that a restart after a crash would keep: a store under way is
// cut off where its marker says it began, as the server's open does.
std::uint64_t KeptSize(off_t size, const VStoreMarker& marker) {
  const auto whole = static_cast<std::uint64_t>(size);
  return marker.startSize ? std::min(whole, *marker.startSize) : whole;
}

bool IsMarker(const fs::path& file) {
  const std::string name = file.filename().string();
  return name.starts_with('.') && name.ends_with(tStoreMarkerEnd);
}

// The same size and modification time, and the same file still under `path` (an expunge
// replaces a mailbox file, and the marker beside the name then belongs to the new one).
bool Unchanged(const struct stat& before, const struct stat& after, const fs::path& path) {
  struct stat named {};
  return after.st_size == before.st_size && after.st_mtim.tv_sec == before.st_mtim.tv_sec &&
         after.st_mtim.tv_nsec == before.st_mtim.tv_nsec && ::lstat(path.c_str(), &named) == 0 &&
         named.st_dev == before.st_dev && named.st_ino == before.st_ino;
}

class VArchiveWriter {
 public:
  VArchiveWriter(int fd, const VBackupStepHook& stepHook) : fd_(fd), stepHook_(stepHook) {}

  VStatus addDirectory(const std::string& name, std::uint32_t mode) {
    VResult<std::string> header = TarHeader({name, VTarType::kDirectory, 0, mode});
    if (!header.ok()) {
      return header.status();
    }
    return append(header.value());
  }

  // Copies the file as one consistent state (see the header); a file gone meanwhile is
  // left out. Both looks at the store marker fall between the two looks at the file, which
  // must agree: the marker then belongs to the state copied. (Read before the file was
  // opened and after it was stated again, the marker could be absent both times around a
  // store that marked and wrote its header lines before the copy and its text and unmark
  // after it: a partial message without its marker.)
  VStatus addFile(const std::string& name, const fs::path& path) {
    for (int attempt = 0; attempt < kCopyAttemptsMax; ++attempt) {
      VFileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
      if (!fd.valid()) {
        return errno == ENOENT ? VStatus::OK() : VStatus::Error(SystemError(path.string()));
      }
      struct stat before {};
      if (::fstat(fd.get(), &before) != 0) {
        return VStatus::Error(SystemError(path.string()));
      }
      step("stated");
      const VStoreMarker markerBefore = ReadMarker(path);
      step("marker read");
      const off_t start = offset_;
      VResult<bool> copied =
          copy(name, fd.get(), KeptSize(before.st_size, markerBefore), before.st_mode);
      if (!copied.ok()) {
        return copied.status();
      }
      step("copied");
      const VStoreMarker markerAfter = ReadMarker(path);
      step("marker read again");
      struct stat after {};
      const bool statted = ::fstat(fd.get(), &after) == 0;
      step("stated again");
      if (copied.value() && statted && markerBefore == markerAfter &&
          Unchanged(before, after, path)) {
        return VStatus::OK();
      }
      if (VStatus undone = rollBack(start); !undone.ok()) {
        return undone;
      }
      std::this_thread::sleep_for(kCopyRetryPause);
    }
    return VStatus::Error(path.string() + " kept changing during the backup");
  }

  VStatus finish() {
    const VStatus status = append(std::string(2 * kTarBlockSize, '\0'));
    if (!status.ok()) {
      return status;
    }
    return ::fsync(fd_) == 0 ? VStatus::OK()
                             : VStatus::Error(SystemError("cannot write the archive"));
  }

 private:
  void step(std::string_view name) const {
    if (stepHook_) {
      stepHook_(name);
    }
  }

  VStatus append(std::string_view bytes) {
    VStatus status = WriteAll(fd_, bytes);
    if (status.ok()) {
      offset_ += static_cast<off_t>(bytes.size());
    }
    return status;
  }

  // The file's first `size` bytes; false when the file had fewer.
  VResult<bool> copy(const std::string& name, int fd, std::uint64_t size, mode_t mode) {
    VResult<std::string> header = TarHeader({name, VTarType::kFile, size, mode});
    if (!header.ok()) {
      return header.status();
    }
    if (VStatus status = append(header.value()); !status.ok()) {
      return status;
    }
    std::vector<char> buffer(kCopyBufferSize);
    std::uint64_t left = size;
    while (left > 0) {
      const ssize_t got = ::read(fd, buffer.data(), std::min<std::uint64_t>(left, buffer.size()));
      if (got < 0 && errno == EINTR) {
        continue;
      }
      if (got < 0) {
        return VStatus::Error(SystemError("cannot read " + name));
      }
      if (got == 0) {
        return false;  // shorter than it was a moment ago
      }
      if (VStatus status = append(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
          !status.ok()) {
        return status;
      }
      left -= static_cast<std::uint64_t>(got);
    }
    if (VStatus status = append(std::string(TarPadding(size), '\0')); !status.ok()) {
      return status;
    }
    return true;
  }

  VStatus rollBack(off_t start) {
    if (::ftruncate(fd_, start) != 0 || ::lseek(fd_, start, SEEK_SET) != start) {
      return VStatus::Error(SystemError("cannot write the archive"));
    }
    offset_ = start;
    return VStatus::OK();
  }

  int fd_;
  off_t offset_ = 0;
  const VBackupStepHook& stepHook_;
};

bool LeftOut(const fs::path& relative, bool inQueue) {
  const std::string first = relative.begin()->string();
  if (first == VBaseDirectoryLock::tLockFileName || first == tLogFolder) {
    return true;
  }
  // The postmaster's first password stays on this machine: a backup holds no password.
  if (relative.filename() == VAccount::tFirstPasswordFileName) {
    return true;
  }
  // The queue journal only repeats queue files (and would bring back, at the restored
  // server's start, messages delivered since): the backup holds the files themselves.
  const bool journal = inQueue && relative.filename().string().starts_with(journalFileName);
  return IsMarker(relative) || journal || (inQueue && relative.extension() == tUnfinishedQueueFile);
}

// Every entry under `folder` (relative to `base`), parents before their contents.
VStatus AddTree(VArchiveWriter& archive, const fs::path& base, const fs::path& folder) {
  std::error_code error;
  std::vector<fs::path> entries;
  for (fs::directory_iterator it(base / folder, error), end; !error && it != end;
       it.increment(error)) {
    entries.push_back(folder / it->path().filename());
  }
  if (error) {
    return error == std::errc::no_such_file_or_directory
               ? VStatus::OK()
               : VStatus::Error("cannot list " + (base / folder).string() + ": " + error.message());
  }
  std::sort(entries.begin(), entries.end());
  const bool inQueue = !folder.empty() && folder.begin()->string() == tQueueFolder;
  for (const fs::path& relative : entries) {
    if (LeftOut(relative, inQueue)) {
      continue;
    }
    struct stat info {};
    if (::lstat((base / relative).c_str(), &info) != 0) {
      continue;  // gone meanwhile
    }
    VStatus status = VStatus::OK();
    if (S_ISDIR(info.st_mode)) {
      status = archive.addDirectory(relative.string(), info.st_mode);
      if (status.ok()) {
        status = AddTree(archive, base, relative);
      }
    } else if (S_ISREG(info.st_mode)) {
      status = archive.addFile(relative.string(), base / relative);
    }
    if (!status.ok()) {
      return status;
    }
  }
  return VStatus::OK();
}

VStatus AddBase(VArchiveWriter& archive, const fs::path& base) {
  // The queue before the mailboxes: see the header.
  VStatus status = archive.addDirectory(tQueueFolder, 0700);
  if (status.ok()) {
    status = AddTree(archive, base, tQueueFolder);
  }
  std::error_code error;
  std::vector<fs::path> tops;
  for (fs::directory_iterator it(base, error), end; !error && it != end; it.increment(error)) {
    tops.push_back(it->path().filename());
  }
  if (error) {
    return VStatus::Error("cannot list " + base.string() + ": " + error.message());
  }
  std::sort(tops.begin(), tops.end());
  for (const fs::path& top : tops) {
    if (!status.ok()) {
      break;
    }
    if (top == tQueueFolder || LeftOut(top, false)) {
      continue;
    }
    struct stat info {};
    if (::lstat((base / top).c_str(), &info) != 0) {
      continue;
    }
    if (S_ISDIR(info.st_mode)) {
      status = archive.addDirectory(top.string(), info.st_mode);
      if (status.ok()) {
        status = AddTree(archive, base, top);
      }
    } else if (S_ISREG(info.st_mode)) {
      status = archive.addFile(top.string(), base / top);
    }
  }
  return status;
}

VStatus ReadExactly(int fd, char* into, std::size_t size) {
  while (size > 0) {
    const ssize_t got = ::read(fd, into, size);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      return VStatus::Error(got == 0 ? std::string("the archive ends too early")
                                     : SystemError("cannot read the archive"));
    }
    into += got;
    size -= static_cast<std::size_t>(got);
  }
  return VStatus::OK();
}

VStatus ExtractFile(int archive, const VTarEntry& entry, const fs::path& target) {
  VFileDescriptor out(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                             entry.mode & 0600));
  if (!out.valid()) {
    return VStatus::Error(SystemError("cannot create " + target.string()));
  }
  std::vector<char> buffer(kCopyBufferSize);
  std::uint64_t left = entry.size;
  while (left > 0) {
    const auto piece = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size()));
    if (VStatus status = ReadExactly(archive, buffer.data(), piece); !status.ok()) {
      return status;
    }
    if (VStatus status = WriteAll(out.get(), std::string_view(buffer.data(), piece));
        !status.ok()) {
      return VStatus::Error(SystemError("cannot write " + target.string()));
    }
    left -= piece;
  }
  std::vector<char> padding(TarPadding(entry.size));
  if (VStatus status = ReadExactly(archive, padding.data(), padding.size()); !status.ok()) {
    return status;
  }
  return ::fsync(out.get()) == 0 ? VStatus::OK()
                                 : VStatus::Error(SystemError("cannot write " + target.string()));
}

VStatus ExtractAll(int archive, const fs::path& base) {
  std::string block(kTarBlockSize, '\0');
  while (true) {
    if (VStatus status = ReadExactly(archive, block.data(), block.size()); !status.ok()) {
      return status;
    }
    VResult<std::optional<VTarEntry>> parsed = ParseTarHeader(block);
    if (!parsed.ok()) {
      return parsed.status();
    }
    if (!parsed.value()) {
      return VStatus::OK();
    }
    const VTarEntry& entry = *parsed.value();
    if (entry.name == VBaseDirectoryLock::tLockFileName) {
      return VStatus::Error("the archive holds a lock file: not a backup archive");
    }
    const fs::path target = base / entry.name;
    std::error_code error;
    fs::create_directories(target.parent_path(), error);
    if (error) {
      return VStatus::Error("cannot create " + target.parent_path().string());
    }
    if (entry.type == VTarType::kDirectory) {
      if (::mkdir(target.c_str(), entry.mode & 0700) != 0 && errno != EEXIST) {
        return VStatus::Error(SystemError("cannot create " + target.string()));
      }
      continue;
    }
    if (VStatus status = ExtractFile(archive, entry, target); !status.ok()) {
      return status;
    }
  }
}

bool HoldsAnythingButTheLock(const fs::path& base) {
  std::error_code error;
  for (fs::directory_iterator it(base, error), end; !error && it != end; it.increment(error)) {
    if (it->path().filename() != VBaseDirectoryLock::tLockFileName) {
      return true;
    }
  }
  return static_cast<bool>(error);
}

// The archive while it is written: a new file under a name nobody could have guessed, so a
// file or link left under a predictable name (FILE.part, say) is never reused or followed.
struct PartialArchive {
  fs::path path;
  VFileDescriptor fd;
};

VResult<PartialArchive> CreatePartial(const fs::path& target) {
  std::string name = target.string() + ".XXXXXX.part";
  // mkostemps creates the file with O_EXCL, mode 0600 and the caller as owner.
  VFileDescriptor fd(::mkostemps(name.data(), 5, O_CLOEXEC));
  if (!fd.valid()) {
    return VStatus::Error(SystemError("cannot create a file beside " + target.string()));
  }
  if (::fchmod(fd.get(), 0600) != 0) {
    const VStatus failed = VStatus::Error(SystemError("cannot protect " + name));
    ::unlink(name.c_str());
    return failed;
  }
  return PartialArchive{fs::path(name), std::move(fd)};
}

// Gives the finished archive its name, never replacing a file that appeared there meanwhile.
VStatus NameArchive(const fs::path& partial, const fs::path& target) {
  if (::renameat2(AT_FDCWD, partial.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
    return VStatus::OK();
  }
  // A file system without RENAME_NOREPLACE: a hard link is just as exclusive.
  if ((errno == EINVAL || errno == ENOSYS) && ::link(partial.c_str(), target.c_str()) == 0) {
    ::unlink(partial.c_str());
    return VStatus::OK();
  }
  return VStatus::Error(SystemError("cannot name the archive " + target.string()));
}

}  // namespace

VStatus WriteBackup(const std::string& base, const std::string& archivePath,
                    const VBackupStepHook& stepHook) {
  std::error_code error;
  const fs::path target = fs::absolute(archivePath, error);
  const fs::path baseFolder = fs::weakly_canonical(base, error);
  const fs::path targetFolder = fs::weakly_canonical(target.parent_path(), error);
  const auto [stop, unused] =
      std::mismatch(baseFolder.begin(), baseFolder.end(), targetFolder.begin(), targetFolder.end());
  if (stop == baseFolder.end()) {
    return VStatus::Error("the archive must not be written inside the base directory");
  }
  if (fs::exists(target, error)) {
    return VStatus::Error(target.string() + " exists; name a new file");
  }
  VResult<PartialArchive> created = CreatePartial(target);
  if (!created.ok()) {
    return created.status();
  }
  const fs::path partial = created.value().path;
  VFileDescriptor fd = std::move(created.value().fd);
  VArchiveWriter archive(fd.get(), stepHook);
  VStatus status = AddBase(archive, baseFolder);
  if (status.ok()) {
    status = archive.finish();
  }
  if (status.ok()) {
    status = NameArchive(partial, target);
  }
  if (!status.ok()) {
    ::unlink(partial.c_str());
  }
  return status;
}

VStatus RestoreBackup(const std::string& archivePath, const std::string& base) {
  VFileDescriptor archive(::open(archivePath.c_str(), O_RDONLY | O_CLOEXEC));
  if (!archive.valid()) {
    return VStatus::Error(SystemError("cannot open " + archivePath));
  }
  std::error_code error;
  fs::create_directories(base, error);
  if (error) {
    return VStatus::Error("cannot create " + base + ": " + error.message());
  }
  if (HoldsAnythingButTheLock(base)) {
    return VStatus::Error(base +
                          " is not empty; a backup is restored into an empty base directory");
  }
  // Held to the end: no server may start on the base while it is being filled.
  VResult<VBaseDirectoryLock> lock = VBaseDirectoryLock::Acquire(base);
  if (!lock.ok()) {
    return VStatus::Error("a server is running on " + base + "; nothing was restored");
  }
  ::chmod(base.c_str(), 0700);
  VStatus status = ExtractAll(archive.get(), base);
  if (!status.ok()) {
    return VStatus::Error(status.text() + "; " + base +
                          " holds part of the backup: empty it before restoring again");
  }
  return status;
}
