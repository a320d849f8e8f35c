#pragma once
// The queued message a mailbox stores: its return path, creation time, file ID and the
// message text after the envelope. Local delivery implements it over the queue's VMessage;
// tests over a text in memory. Used by one thread at a time.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/VStatus.h"
#include "mailbox/VMessageView.h"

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

// One message of a batch that a mailbox stores under one lock and one flush: the queued
// text and the headers that go in front of it, and the flags and keywords it is stored with
// (a Sieve script's imap4flags; none otherwise).
struct VQueuedStore {
  VQueuedMessageSource* message = nullptr;
  std::string_view headers;
  messageFlags flags = 0;                   // of kStoredFlags; others are ignored
  std::span<const std::string> keywords{};  // beyond the table's kKeywordSlots they are dropped
};

// What storing a batch did: the first `stored` messages are durable in the mailbox. When
// that is not all of them, `status` says why the next one could not be stored; the ones
// after it were not tried.
struct VBatchStoreResult {
  std::size_t stored = 0;
  VStatus status = VStatus::OK();
};
