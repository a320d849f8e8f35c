#pragma once
// A stored message as a Sieve script sees it (VSieveMessage): header fields unfolded and with
// RFC 2047 words decoded, the body as stored, and the leaf MIME parts decoded from their
// transfer encodings. The text comes through a VMessageReader, as for the MIME parser, so
// this class never sees a file or a lock.
//
// What it reads is bounded, whatever the message: the header block up to kHeaderBytesMax
// bytes and kHeaderFieldsMax fields (the rest is not seen; headerCut() says so), indexed by
// name once, so that a lookup costs the same however many fields there are, and decoded
// field by field when first asked for. Body texts are read once, when a test first asks, and
// cut at kBodyTextMax bytes. One object per run; not shared between threads.

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "mailbox/VMIMEParser.h"
#include "mailbox/VSieveMessage.h"

class VSieveStoredMessage : public VSieveMessage {
 public:
  // What the body tests read of a message at most (each of the raw body and the parts).
  static constexpr std::size_t kBodyTextMax = 4 * 1024 * 1024;
  // What the header tests see of a header block at most.
  static constexpr std::size_t kHeaderBytesMax = 256 * 1024;
  static constexpr std::size_t kHeaderFieldsMax = 1000;

  VSieveStoredMessage(VMessageReader reader, std::uint64_t size, std::string envelopeFrom,
                      std::string envelopeTo);

  std::vector<std::string> headerValues(std::string_view name) const override;
  std::string envelopeFrom() const override { return envelopeFrom_; }
  std::string envelopeTo() const override { return envelopeTo_; }
  std::uint64_t size() const override { return size_; }
  std::string rawBody() const override;
  std::vector<BodyPart> bodyParts() const override;

  // Whether the header block went on beyond what is seen (kHeaderBytesMax, kHeaderFieldsMax).
  bool headerCut() const { return headerCut_; }

 private:
  struct Field {
    std::size_t valueStart;  // in header_, after the colon
    std::size_t valueEnd;
    mutable std::optional<std::string> decoded;  // on first use
  };

  void readHeader();
  void indexFields();
  std::string read(std::uint64_t from, std::uint64_t to) const;
  void addParts(const bodyElem& element, std::vector<BodyPart>& parts, std::size_t& budget) const;

  VMessageReader reader_;
  std::uint64_t size_;
  std::string envelopeFrom_;
  std::string envelopeTo_;
  std::string header_;  // the fields as stored, at most kHeaderBytesMax bytes
  bool headerCut_ = false;
  // Where the body starts; none while the header block went on beyond header_ and nothing
  // asked for the body yet.
  mutable std::optional<std::uint64_t> headerEnd_;
  std::vector<Field> fields_;
  std::unordered_map<std::string, std::vector<std::size_t>> byName_;  // lower-case name
  mutable std::optional<std::vector<BodyPart>> parts_;                // read on first use
};
