#pragma once
// VAccessSettings: the "Access" page of the "Settings" realm, where every access module
// (HTTP, IMAP, POP) shows its listener and log controls. One object, registered at start-up
// and removed at shutdown on the main thread; called on HTTP session threads.

#include <cstdint>
#include <optional>
#include <string_view>

#include "web/VWebProcessor.h"

class VAccessSettings : public VWebProcessor {
 public:
  static constexpr const char* tPageName = "Access";

  // Enters the page into WebSettingsProcessors (when that registry exists).
  static void init();
  static void close();

  std::optional<VTemplate> webSettings(bool hasParameters, VWebStream& stream,
                                       std::string_view document,
                                       std::uint32_t* continueData) override;
};
