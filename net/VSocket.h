#pragma once
// VSocket: an owned, move-only socket descriptor. Closing happens in the destructor or in
// close(); a moved-from or closed socket holds -1. Used by the listeners, the dispatcher's
// job slot and the outgoing connections; one thread owns a VSocket at a time.

#include <utility>

class VSocket {
 public:
  VSocket() = default;
  explicit VSocket(int descriptor) : fd_(descriptor) {}
  ~VSocket() { close(); }

  VSocket(const VSocket&) = delete;
  VSocket& operator=(const VSocket&) = delete;
  VSocket(VSocket&& other) noexcept : fd_(other.release()) {}
  VSocket& operator=(VSocket&& other) noexcept {
    if (this != &other) {
      close();
      fd_ = other.release();
    }
    return *this;
  }

  int get() const { return fd_; }
  bool isOpen() const { return fd_ >= 0; }
  explicit operator bool() const { return isOpen(); }

  // Gives up ownership without closing.
  int release() { return std::exchange(fd_, -1); }
  // Closes the descriptor if open; errors of close() are of no use here.
  void close();

 private:
  int fd_ = -1;
};
