#pragma once
// VSpooledLiteral: the message literal of an IMAP APPEND, written to an unnamed temporary
// file while the command is read instead of growing the command in memory, and mapped
// read-only when the message is stored. The file has no name from the start (or loses it at
// once), so it disappears with the object or the process and is never seen by other users.
// A mapped file costs page cache, which the system reclaims, not memory of the process.
//
// Threads: one session uses it.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/VFileDescriptor.h"

class VSpooledLiteral {
 public:
  // An empty file in `directory` (the current one when empty); failed() at once when none can
  // be made. Never null.
  static std::unique_ptr<VSpooledLiteral> Create(const std::string& directory);
  ~VSpooledLiteral();
  VSpooledLiteral(const VSpooledLiteral&) = delete;
  VSpooledLiteral& operator=(const VSpooledLiteral&) = delete;

  // Appends the bytes; false when the file cannot take them (the disk is full, say). After a
  // failure every further write is dropped, so that the rest of the literal can still be
  // read from the client and its command answered.
  bool write(std::string_view bytes);
  bool failed() const { return failed_; }
  std::uint64_t size() const { return size_; }
  // The whole text, valid while the object lives; none when it cannot be mapped. The first
  // call maps the file; no write may follow.
  std::optional<std::string_view> text();

 private:
  explicit VSpooledLiteral(VFileDescriptor file) : file_(std::move(file)), failed_(!file_) {}

  VFileDescriptor file_;
  bool failed_;
  std::uint64_t size_ = 0;
  void* mapping_ = nullptr;
};
