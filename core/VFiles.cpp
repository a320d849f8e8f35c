#include "core/VFiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <utility>

#include "core/VFileDescriptor.h"

bool FileSystemIsCaseSensitive = false;

namespace {

std::atomic<unsigned> tempFileCounter{0};

VStatus ErrnoStatus(std::string_view what, const std::string& path) {
  return VStatus::Error(std::string(what) + " '" + path + "': " + std::strerror(errno));
}

std::string ParentFolder(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    return ".";
  }
  return slash == 0 ? "/" : path.substr(0, slash);
}

// A name in the same folder that no other writer uses: hidden (so folder scans that look for
// settings or queue files skip it), and unique per process and call.
std::string TemporaryName(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  return folder + "." + name + ".tmp." + std::to_string(getpid()) + "." +
         std::to_string(tempFileCounter.fetch_add(1));
}

VStatus WriteAll(int fd, std::string_view bytes, const std::string& path) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      return ErrnoStatus("failed to write", path);
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return VStatus::OK();
}

// Creates the temporary file with its final content and permissions, flushed to disk.
VStatus WriteTemporary(const std::string& tempPath, std::string_view bytes) {
  VFileDescriptor file(
      ::open(tempPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kFilePermissions));
  if (!file) {
    return ErrnoStatus("failed to create", tempPath);
  }
  // The umask may have taken bits away; the server's files are always exactly 0600.
  if (::fchmod(file.get(), kFilePermissions) != 0) {
    return ErrnoStatus("failed to set permissions of", tempPath);
  }
  VStatus status = WriteAll(file.get(), bytes, tempPath);
  if (!status.ok()) {
    return status;
  }
  if (::fsync(file.get()) != 0) {
    return ErrnoStatus("failed to flush", tempPath);
  }
  return file.close();
}

}  // namespace

void InitVFiles() {
  FileSystemIsCaseSensitive = false;
}

void CloseVFiles() {}

bool CheckAndCreateDirectory(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode)) {
      return true;
    }
    std::cerr << "'" << path << "' is not a directory\n";
    return false;
  }
  if (::mkdir(path.c_str(), kFolderPermissions) != 0 ||
      ::chmod(path.c_str(), kFolderPermissions) != 0) {
    std::cerr << "Failed to create the '" << path << "' directory: " << std::strerror(errno)
              << "\n";
    return false;
  }
  return true;
}

bool IsDirectoryEmpty(const std::string& path) {
  DIR* folder = ::opendir(path.c_str());
  if (folder == nullptr) {
    return true;
  }
  bool empty = true;
  while (const dirent* entry = ::readdir(folder)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") {
      empty = false;
      break;
    }
  }
  ::closedir(folder);
  return empty;
}

bool FileExists(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

bool IsDirectory(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool IsRegularFile(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

std::optional<std::string> ReadWholeFile(const std::string& path, std::size_t maxSize) {
  VResult<std::string> loaded = LoadWholeFile(path, maxSize);
  if (!loaded.ok()) {
    return std::nullopt;
  }
  return std::move(loaded.value());
}

VResult<std::string> LoadWholeFile(const std::string& path, std::size_t maxSize) {
  VFileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) {
    return ErrnoStatus("cannot open", path);
  }
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) {
    return ErrnoStatus("cannot read", path);
  }
  if (!S_ISREG(info.st_mode)) {
    return VStatus::Error("'" + path + "' is not a regular file");
  }
  std::string content;
  char chunk[16384];
  for (;;) {
    const ssize_t got = ::read(file.get(), chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      return ErrnoStatus("cannot read", path);
    }
    if (got == 0) {
      return content;
    }
    if (content.size() + static_cast<std::size_t>(got) > maxSize) {
      return VStatus::Error("'" + path + "' is larger than " + std::to_string(maxSize) + " bytes");
    }
    content.append(chunk, static_cast<std::size_t>(got));
  }
}

VStatus WriteFileAtomically(const std::string& path, std::string_view bytes) {
  const std::string tempPath = TemporaryName(path);
  VStatus status = WriteTemporary(tempPath, bytes);
  if (status.ok() && ::rename(tempPath.c_str(), path.c_str()) != 0) {
    status = ErrnoStatus("failed to rename into", path);
  }
  if (!status.ok()) {
    ::unlink(tempPath.c_str());
    return status;
  }
  return SyncDirectory(ParentFolder(path));
}

VStatus SyncDirectory(const std::string& path) {
  VFileDescriptor folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) {
    return ErrnoStatus("failed to open folder", path);
  }
  if (::fsync(folder.get()) != 0) {
    return ErrnoStatus("failed to flush folder", path);
  }
  return folder.close();
}

bool IsSafePathComponent(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

bool IsSafeRelativePath(std::string_view path) {
  if (path.empty()) {
    return false;
  }
  for (;;) {
    const std::size_t slash = path.find('/');
    if (!IsSafePathComponent(path.substr(0, slash))) {
      return false;
    }
    if (slash == std::string_view::npos) {
      return true;
    }
    path.remove_prefix(slash + 1);
  }
}

bool IsPathWithin(const std::string& base, const std::string& path) {
  namespace fs = std::filesystem;
  const fs::path normalBase = fs::path(base).lexically_normal();
  const fs::path normalPath = fs::path(path).lexically_normal();
  if (normalBase.empty() || normalPath.empty() ||
      normalBase.is_absolute() != normalPath.is_absolute()) {
    return false;
  }
  const fs::path relative = normalPath.lexically_relative(normalBase);
  if (relative.empty()) {
    return false;
  }
  const std::string first = relative.begin()->string();
  return first != "..";
}
