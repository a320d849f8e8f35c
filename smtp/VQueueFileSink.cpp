/*
 * Stores the SMTP text of one message in its queue file, handing each incoming chunk to an
 * optional tap and keeping a capped copy of the first bytes. With a handler, the bytes are held in
 * memory until the header block's empty line arrives. The handler's plan is then written, followed
 * by the held body bytes, and later chunks go straight to the file. finish() must be called at the
 * end of the text so that a block that never ended is still handed to the handler.
 */
#include "smtp/VQueueFileSink.h"

#include <algorithm>
#include <utility>

#include "queue/VMessageSigner.h"
#include "queue/VTempFile.h"

VQueueFileSink::VQueueFileSink(VTempFile& file, std::size_t captureMax, VHeaderBlockHandler handler)
    : file_(file), captureMax_(captureMax), handler_(std::move(handler)) {}

bool VQueueFileSink::writeBuffer(const void* bytes, std::size_t length) {
  if (tap_) {
    tap_(std::string_view(static_cast<const char*>(bytes), length));
  }
  // The room left is computed without underflow. For example, with captureMax 100, 90 bytes kept
  // and 30 arriving, keep is 10, and cut_ turns true because 10 < 30.
  const std::size_t keep = std::min(length, captureMax_ - std::min(captureMax_, kept_.size()));
  kept_.append(static_cast<const char*>(bytes), keep);
  cut_ = cut_ || keep < length;
  if (handler_) {
    holdHeaders(static_cast<const char*>(bytes), length);
  } else {
    file_.writeBuffer(bytes, length);
  }
  return !file_.writeFailed();
}

std::uint64_t VQueueFileSink::messageNumber() const {
  return file_.getFileID();
}

void VQueueFileSink::finish() {
  if (handler_) {
    writeHeaderBlock(held_.size());
  }
}

void VQueueFileSink::holdHeaders(const char* bytes, std::size_t length) {
  // The search goes back 3 bytes so that a "\r\n\r\n" split across two writes is still found.
  const std::size_t searchFrom = held_.size() > 3 ? held_.size() - 3 : 0;
  held_.append(bytes, length);
  // Stored text has CR LF line ends: the header block ends at the first empty line.
  const std::size_t end = held_.starts_with("\r\n") ? 0 : held_.find("\r\n\r\n", searchFrom);
  // An end of 0 means the text opens with an empty line: the block handed over is empty, and that
  // line is written with the rest.
  if (end != std::string::npos) {
    // The 4 bytes of "\r\n\r\n" belong to the block, so the body starts right after the empty
    // line.
    writeHeaderBlock(end == 0 ? 0 : end + 4);
  } else if (held_.size() > kHeldHeaderBlockMax) {
    file_.writeString(held_);
    held_.clear();
    handler_ = nullptr;
    headerBlockTooLong_ = true;
  }
}

void VQueueFileSink::writeHeaderBlock(std::size_t blockLength) {
  const std::string_view block = std::string_view(held_).substr(0, blockLength);
  VHeaderBlockPlan plan = handler_(block);
  if (plan.placeholder != nullptr) {
    file_.startSignedText(std::move(plan.placeholder), plan.block);
  } else {
    file_.writeString(plan.block);
  }
  // Bytes held past the block are the start of the body, written after the plan's block.
  file_.writeString(std::string_view(held_).substr(blockLength));
  held_.clear();
  // This frees the buffer, which may have grown to the hold limit.
  held_.shrink_to_fit();
  handler_ = nullptr;
}
