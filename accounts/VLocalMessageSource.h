#pragma once
// VLocalMessageSource: a queued message (VMessage) as a mailbox stores it. Holds one use of
// the message's shared queue file for as long as it lives. Used by the deliverer thread only.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "mailbox/VQueuedMessageSource.h"

class VMessage;

class VLocalMessageSource : public VQueuedMessageSource {
 public:
  explicit VLocalMessageSource(std::shared_ptr<VMessage> message);
  ~VLocalMessageSource() override;
  VLocalMessageSource(const VLocalMessageSource&) = delete;
  VLocalMessageSource& operator=(const VLocalMessageSource&) = delete;

  // Whether the queue file could be opened; reads fail when it could not.
  bool isOpen() const { return open_; }

  std::string returnPath() const override;
  std::uint32_t createDate() const override;
  std::uint32_t fileID() const override;
  std::uint64_t messageSize() const override;
  VResult<std::size_t> readText(std::uint64_t offset, char* buffer, std::size_t length) override;

 private:
  std::shared_ptr<VMessage> message_;
  bool open_ = false;
};
