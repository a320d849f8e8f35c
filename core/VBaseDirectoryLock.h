#pragma once
// VBaseDirectoryLock: proof that this process is the only server working on a base
// directory. Two servers on one queue and one set of mailboxes would corrupt both, so
// start-up takes an exclusive flock on a lock file in the base directory and keeps it for
// the life of the process. The kernel drops the lock when the process ends, however it
// ends, so a crashed server never leaves a stale lock behind.
// Created and destroyed on the main thread; move-only.

#include <string>
#include <string_view>
#include <utility>

#include "core/VStatus.h"

class VBaseDirectoryLock {
 public:
  // Name of the lock file inside the base directory.
  static constexpr const char* tLockFileName = "Server.lock";

  // Locks `directory` (which must exist). Fails, with a text for the console, when another
  // process holds the lock or the lock file cannot be opened. Never waits.
  static VResult<VBaseDirectoryLock> Acquire(std::string_view directory);

  VBaseDirectoryLock(VBaseDirectoryLock&& other) noexcept;
  VBaseDirectoryLock& operator=(VBaseDirectoryLock&& other) noexcept;
  VBaseDirectoryLock(const VBaseDirectoryLock&) = delete;
  VBaseDirectoryLock& operator=(const VBaseDirectoryLock&) = delete;
  ~VBaseDirectoryLock();  // releases the lock; the file stays for the next start

  const std::string& path() const { return path_; }

 private:
  VBaseDirectoryLock(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  void release();

  int fd_ = -1;
  std::string path_;
};
