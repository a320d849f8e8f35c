#pragma once
// VGeneralSettingsPage: the "General" page of the "Settings" realm: the server's time, system
// and version, the main domain name, the server log level, the delay before a refused login
// is answered, and the TLS certificates with their expiry. One object, registered at start-up and
// removed at shutdown on the main thread; called on HTTP session threads.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "web/VWebProcessor.h"

class VGeneralSettingsPage : public VWebProcessor {
 public:
  static void init();
  static void close();

  std::optional<VTemplate> webSettings(bool hasParameters, VWebStream& stream,
                                       std::string_view document,
                                       std::uint32_t* continueData) override;
};

// The warnings of the administrator's start page: a paragraph per TLS certificate that ends
// within 14 days; empty when none does.
std::string CertificateWarningsHTML();
