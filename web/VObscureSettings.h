#pragma once
// VObscureSettings: the "Obscure" page of the "Settings" realm: the log levels and delays of
// the queue layers and the name resolver, and the dynamic DNS updates' server and key, all
// kept in the main settings. One object,
// registered at start-up and removed at shutdown on the main thread; called on HTTP session
// threads.

#include <cstdint>
#include <optional>
#include <string_view>

#include "web/VWebProcessor.h"

class VObscureSettings : public VWebProcessor {
 public:
  static constexpr const char* tPageName = "Obscure";

  static void init();
  static void close();

  std::optional<VTemplate> webSettings(bool hasParameters, VWebStream& stream,
                                       std::string_view document,
                                       std::uint32_t* continueData) override;
};
