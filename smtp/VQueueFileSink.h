#pragma once
// VQueueFileSink: stores the text of a message the SMTP session receives straight into its
// queue file. A message whose header block is wanted whole (to sign it, or to check who sent
// it) has that block held back until it is complete; the handler then says what goes in front
// of it (a signature's or a results field's placeholder) and what of it is stored, and the
// body streams on through that placeholder's owner into the file. One session thread.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "net/VRFCTextSink.h"

class VMessageSignature;
class VTempFile;

// What becomes of a complete header block.
struct VHeaderBlockPlan {
  std::unique_ptr<VMessageSignature> placeholder;  // nullptr: the block is stored as it came
  std::string block;                               // the block to store
};
// Given the header block (CR LF line ends, its empty line included when it has one; empty
// for an empty message).
using VHeaderBlockHandler = std::function<VHeaderBlockPlan(std::string_view headerBlock)>;

class VQueueFileSink : public VRFCTextSink {
 public:
  // A header block longer than this is not held back: it is stored as it comes, and the
  // handler is not asked.
  static constexpr std::size_t kHeldHeaderBlockMax = 256 * 1024;

  // With `captureMax`, the first bytes of the text are kept as well (for header checks).
  // Without a handler nothing is held back.
  VQueueFileSink(VTempFile& file, std::size_t captureMax, VHeaderBlockHandler handler);

  // Every stored byte of the text goes to `tap` as well (the mail filters read it so).
  void setTap(std::function<void(std::string_view)> tap) { tap_ = std::move(tap); }
  bool writeBuffer(const void* bytes, std::size_t length) override;
  std::uint64_t messageNumber() const override;
  // The text ended: a header block still held (a message without a body) is handled now.
  void finish();

  const std::string& kept() const { return kept_; }
  bool cut() const { return cut_; }
  // The header block was too long to hold: the handler never saw it.
  bool headerBlockTooLong() const { return headerBlockTooLong_; }

 private:
  void holdHeaders(const char* bytes, std::size_t length);
  void writeHeaderBlock(std::size_t blockLength);

  VTempFile& file_;
  const std::size_t captureMax_;
  VHeaderBlockHandler handler_;  // while the header block is held back
  std::function<void(std::string_view)> tap_;
  std::string held_;
  std::string kept_;
  bool cut_ = false;
  bool headerBlockTooLong_ = false;
};
