#pragma once
// An owned POSIX file descriptor: closed when the object goes away. Move-only, so exactly one
// owner closes it. Not shared between threads without the owner's own lock.

#include "core/VStatus.h"

class VFileDescriptor {
 public:
  VFileDescriptor() = default;
  explicit VFileDescriptor(int fd) : fd_(fd) {}
  VFileDescriptor(VFileDescriptor&& other) noexcept : fd_(other.release()) {}
  VFileDescriptor& operator=(VFileDescriptor&& other) noexcept;
  VFileDescriptor(const VFileDescriptor&) = delete;
  VFileDescriptor& operator=(const VFileDescriptor&) = delete;
  ~VFileDescriptor();

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }

  // Gives up ownership without closing; the object becomes empty.
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the current descriptor (if any), then owns `fd`.
  void reset(int fd = -1);
  // Closes now and reports a failing close (which can mean lost writes on some file systems).
  // The object is empty afterwards either way.
  VStatus close();

 private:
  int fd_ = -1;
};
