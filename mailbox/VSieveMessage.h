#pragma once
// What a Sieve script sees of a message, and what a run needs besides: the recipient's own
// addresses, the time, the memory of vacation replies, and the limits. Local delivery
// implements VSieveMessage over the stored message; tests use a small one of their own.

#include <cstddef>
#include <cstdint>
#include <optional>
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

// Where vacation replies are remembered: one entry per sender and handle. The caller keeps it
// (in the account's folder); tests keep it in memory.
class VSieveVacationMemory {
 public:
  virtual ~VSieveVacationMemory() = default;
  // When a reply to `sender` (lower case) under `handle` was last sent, if ever.
  virtual std::optional<std::int64_t> lastReply(std::string_view sender,
                                                std::string_view handle) = 0;
  virtual void recordReply(std::string_view sender, std::string_view handle, std::int64_t when) = 0;
};

struct VSieveLimits {
  std::size_t actionsMax = 32;
  std::size_t redirectsMax = 4;
  std::uint64_t stepsMax = 20'000'000;  // commands, tests and bytes compared or copied
  std::size_t variableMax = 4000;       // bytes a variable keeps (RFC 5229 section 6)
  int vacationDaysDefault = 7;
  int vacationDaysMin = 1;
  int vacationDaysMax = 90;
};

struct VSieveEnvironment {
  std::vector<std::string> userAddresses;  // the account's own addresses; the first is its main
  std::int64_t now = 0;                    // seconds since 1970
  VSieveVacationMemory* vacationMemory = nullptr;  // not owned; no vacation replies without one
  VSieveLimits limits;
};
