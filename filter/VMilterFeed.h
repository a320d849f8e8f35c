#pragma once
// VMilterFeed: hands a message to the session's mail filters while it streams into the queue
// file. It takes the stored text (CR LF line ends, dot-stuffing removed), sends each header
// field, the end of the header block, then the body in pieces of at most 64 KB. It counts
// the body's bytes, so a changed message can be copied into a new queue file. After a refusal
// nothing more is sent; the client's text is still read to its end before the refusal is the reply.
//
// Threads: belongs to the session's thread.

#include <cstdint>
#include <string>
#include <string_view>

#include "filter/VMilterChain.h"

class VMilterFeed {
 public:
  // Longest header block the filters get; a longer one refuses the message.
  static constexpr std::size_t kHeaderBlockMax = 256 * 1024;

  explicit VMilterFeed(VMilterChain& chain) : chain_(chain) {}
  void take(std::string_view bytes);
  // The text ended: the header block of a message without body, and the last body piece.
  void finish();
  // The first refusal of a filter (continue while there was none).
  const VMilterOutcome& outcome() const { return outcome_; }
  std::uint64_t bodyLength() const { return bodyLength_; }

 private:
  void endHeaders();
  void sendBody(bool last);
  void note(const VMilterOutcome& outcome);

  VMilterChain& chain_;  // not owned; the session's
  VMilterOutcome outcome_;
  std::string headers_;  // the header block while it comes in
  bool inBody_ = false;
  std::string piece_;
  std::uint64_t bodyLength_ = 0;
};
