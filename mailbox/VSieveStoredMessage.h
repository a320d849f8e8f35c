#pragma once
// A stored message as a Sieve script sees it (VSieveMessage): header fields unfolded and with
// RFC 2047 words decoded, the body as stored, and the leaf MIME parts decoded from their
// transfer encodings. The text comes through a VMessageReader, as for the MIME parser, so
// this class never sees a file or a lock. Body texts are read once, when a test first asks,
// and cut at kBodyTextMax bytes. One object per run; not shared between threads.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "mailbox/VMIMEParser.h"
#include "mailbox/VSieveMessage.h"

class VSieveStoredMessage : public VSieveMessage {
 public:
  // What the body tests read of a message at most (each of the raw body and the parts).
  static constexpr std::size_t kBodyTextMax = 4 * 1024 * 1024;

  VSieveStoredMessage(VMessageReader reader, std::uint64_t size, std::string envelopeFrom,
                      std::string envelopeTo);

  std::vector<std::string> headerValues(std::string_view name) const override;
  std::string envelopeFrom() const override { return envelopeFrom_; }
  std::string envelopeTo() const override { return envelopeTo_; }
  std::uint64_t size() const override { return size_; }
  std::string rawBody() const override;
  std::vector<BodyPart> bodyParts() const override;

 private:
  std::string read(std::uint64_t from, std::uint64_t to) const;
  void addParts(const bodyElem& element, std::vector<BodyPart>& parts, std::size_t& budget) const;

  VMessageReader reader_;
  std::uint64_t size_;
  std::string envelopeFrom_;
  std::string envelopeTo_;
  std::uint64_t headerEnd_ = 0;
  std::vector<std::pair<std::string, std::string>> fields_;  // lower-case name, decoded value
  mutable std::optional<std::vector<BodyPart>> parts_;       // read on first use
};
