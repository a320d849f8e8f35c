#include "accounts/VLocalMessageSource.h"

#include <algorithm>

#include "queue/VMessage.h"

VLocalMessageSource::VLocalMessageSource(std::shared_ptr<VMessage> message)
    : message_(std::move(message)), open_(message_->openFile()) {}

VLocalMessageSource::~VLocalMessageSource() {
  if (open_) {
    message_->closeFile();
  }
}

std::string VLocalMessageSource::returnPath() const {
  return std::string(message_->returnPath());
}

std::uint32_t VLocalMessageSource::createDate() const {
  return message_->createDate();
}

std::uint32_t VLocalMessageSource::fileID() const {
  return message_->fileID();
}

std::uint64_t VLocalMessageSource::messageSize() const {
  const std::uint64_t size = message_->fileSize();
  const std::uint64_t offset = message_->messageOffset();
  return size > offset ? size - offset : 0;
}

VResult<std::size_t> VLocalMessageSource::readText(std::uint64_t offset, char* buffer,
                                                   std::size_t length) {
  if (!open_) {
    return VStatus::Error("the queue file is not open");
  }
  const std::uint64_t size = messageSize();
  if (offset >= size) {
    return std::size_t{0};
  }
  const std::size_t wanted =
      static_cast<std::size_t>(std::min<std::uint64_t>(length, size - offset));
  std::size_t got = 0;
  if (!message_->readFile(message_->messageOffset() + offset, buffer, wanted, &got)) {
    return VStatus::Error("cannot read the queue file");
  }
  if (got == 0) {
    // Shorter than when it was queued: storing what is there would cut the message.
    return VStatus::Error("the queue file ends early");
  }
  return got;
}
