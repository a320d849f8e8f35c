#include "core/VFileDescriptor.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

VFileDescriptor& VFileDescriptor::operator=(VFileDescriptor&& other) noexcept {
  if (this != &other) {
    reset(other.release());
  }
  return *this;
}

VFileDescriptor::~VFileDescriptor() {
  reset();
}

void VFileDescriptor::reset(int fd) {
  if (fd_ >= 0 && fd_ != fd) {
    // Not retried on EINTR: on Linux the descriptor is released even then, and a retry could
    // close a descriptor another thread has just been given.
    ::close(fd_);
  }
  fd_ = fd;
}

VStatus VFileDescriptor::close() {
  if (fd_ < 0) {
    return VStatus::OK();
  }
  const int result = ::close(release());
  if (result != 0) {
    return VStatus::Error(std::string("close failed: ") + std::strerror(errno));
  }
  return VStatus::OK();
}
