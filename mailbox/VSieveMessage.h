#pragma once
// What a Sieve script sees of a message. VSieveStoredMessage implements it over a stored
// message text; tests use a small one of their own (VSieveTestSupport.h).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class VSieveMessage {
 public:
  struct BodyPart {
    std::string contentType;  // lower case "type/subtype"
    std::string text;         // decoded from its transfer encoding
  };

  virtual ~VSieveMessage() = default;
  // The values of every header field with this name (letter case ignored), in message order,
  // unfolded and with RFC 2047 encoded words decoded.
  virtual std::vector<std::string> headerValues(std::string_view name) const = 0;
  // The envelope's return path without angle brackets (empty for a bounce) and recipient.
  virtual std::string envelopeFrom() const = 0;
  virtual std::string envelopeTo() const = 0;
  virtual std::uint64_t size() const = 0;
  // The body as stored (after the header block), for body :raw.
  virtual std::string rawBody() const = 0;
  // The leaf MIME parts, for body :content and :text.
  virtual std::vector<BodyPart> bodyParts() const = 0;
};
