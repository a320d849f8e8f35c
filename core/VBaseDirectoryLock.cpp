#include "core/VBaseDirectoryLock.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <utility>

#include "core/VFiles.h"

namespace {

std::string LockFilePath(std::string_view directory) {
  std::string path(directory);
  if (!path.empty() && path.back() != '/') {
    path += '/';
  }
  return path + VBaseDirectoryLock::tLockFileName;
}

// The holder's process ID helps an operator find the running server; failing to write it
// does not weaken the lock, so errors are ignored.
void RecordProcessID(int fd) {
  const std::string text = std::to_string(getpid()) + "\n";
  if (ftruncate(fd, 0) == 0) {
    [[maybe_unused]] const ssize_t written = pwrite(fd, text.data(), text.size(), 0);
  }
}

}  // namespace

VResult<VBaseDirectoryLock> VBaseDirectoryLock::Acquire(std::string_view directory) {
  std::string path = LockFilePath(directory);
  // O_NOFOLLOW: the base directory may be shared with other users; never lock (or truncate)
  // whatever a symbolic link planted there points to.
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, kFilePermissions);
  if (fd < 0) {
    return VStatus::Error("cannot open the lock file '" + path + "': " + std::strerror(errno));
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    close(fd);
    if (error == EWOULDBLOCK) {
      return VStatus::Error("another server is already running on the base directory '" +
                            std::string(directory) + "' (it holds '" + path + "')");
    }
    return VStatus::Error("cannot lock '" + path + "': " + std::strerror(error));
  }
  // Like every file the server creates, whatever the umask.
  [[maybe_unused]] const int modeSet = fchmod(fd, kFilePermissions);
  RecordProcessID(fd);
  return VBaseDirectoryLock(fd, std::move(path));
}

VBaseDirectoryLock::VBaseDirectoryLock(VBaseDirectoryLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

VBaseDirectoryLock& VBaseDirectoryLock::operator=(VBaseDirectoryLock&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

VBaseDirectoryLock::~VBaseDirectoryLock() {
  release();
}

void VBaseDirectoryLock::release() {
  if (fd_ >= 0) {
    // Closing the only descriptor of the open file drops the flock.
    close(fd_);
    fd_ = -1;
  }
}
