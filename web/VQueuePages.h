#pragma once
// The queue pages of the "Monitor" realm: "Queue", one row per message in memory with the
// actions "Delete" (no reports to the senders) and "Retry now", and "Message/<id>", one
// message with every recipient and where it stands. Registered at start-up and removed at
// shutdown on the main thread; called on HTTP session threads.
//
// Every text that came from a peer (return path, addresses, subject, message ID, envelope
// ID, remote replies) is HTML-escaped, and a queue row is cut to its room at a character
// boundary.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "web/VWebProcessor.h"

class VQueuePages {
 public:
  static constexpr const char* tQueuePage = "Queue";
  static constexpr const char* tMessagePage = "Message";
  static constexpr const char* MonitorWebFolder = "Monitor";
  static constexpr std::size_t kRowMax = 300;  // bytes of one queue row
  static constexpr std::size_t kFirstAddressMax = 39;

  static void init();
  static void close();

  // `text` HTML-escaped, cut before the first character whose escaped form would pass
  // `maxBytes` (a UTF-8 sequence counts as one character). Pure.
  static std::string CutEscaped(std::string_view text, std::size_t maxBytes);
};

// "Queue": the messages in memory whose file ID contains the filter.
class VMessageQueueWeb : public VWebProcessor {
 public:
  std::optional<VTemplate> webSettings(bool hasParameters, VWebStream& stream,
                                       std::string_view document,
                                       std::uint32_t* continueData) override;
};

// "Message/<id>": one message in memory; none when there is no such message.
class VMessageInfoWeb : public VWebProcessor {
 public:
  std::optional<VTemplate> webSettings(bool hasParameters, VWebStream& stream,
                                       std::string_view document,
                                       std::uint32_t* continueData) override;
};
