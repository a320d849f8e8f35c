#pragma once
// The queued message a mailbox stores: its return path, creation time, file ID and the
// message text after the envelope. Local delivery implements it over the queue's VMessage;
// tests over a text in memory. Used by one thread at a time.

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/VStatus.h"

class VQueuedMessageSource {
 public:
  virtual ~VQueuedMessageSource() = default;

  // The envelope sender as written in the envelope, "<>" for none, "<Unknown>" when the
  // envelope has no return path line.
  virtual std::string returnPath() const = 0;
  virtual std::uint32_t createDate() const = 0;  // GMT seconds
  virtual std::uint32_t fileID() const = 0;
  // Bytes of the message text (queue file size minus the message offset).
  virtual std::uint64_t messageSize() const = 0;
  // Copies up to `length` bytes of the text starting `offset` bytes into it. The number of
  // bytes copied (0 at the end), or the reason it could not be read (for the log).
  virtual VResult<std::size_t> readText(std::uint64_t offset, char* buffer, std::size_t length) = 0;
};
