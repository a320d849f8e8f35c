#pragma once
// VIMAP: the "IMAP" module, an access module (see VAccessModule.h) whose listener runs one
// VIMAPInput session per connection on the IMAP port.

#include <cstdint>
#include <memory>
#include <string>

#include "access/VAccessModule.h"

class VIMAP : public VAccessModule {
 public:
  static constexpr std::uint16_t kPortNumber = 143;
  static constexpr std::uint16_t kTLSPortNumber = 993;
  static constexpr std::uint16_t kAlternateTLSPortNumber = 8993;
  static constexpr std::uint16_t kAlternatePortNumber = 8143;
  // Sent after "* BYE [UNAVAILABLE]": the response code tells clients to try again later.
  static constexpr const char* tTooManyConnections = "too many connections, try later";
  static constexpr const char* tTooManyFromAddress =
      "too many connections from your address, try later";

  // The module with its listener on port 143, or 8143 when this process may not use system
  // ports. The listener stays closed until the settings are applied. Never null.
  static std::unique_ptr<VModule> Create();
  // For tests: the sessions come from `factory` (a VIMAPInput with test options, say); the
  // port of implicit TLS stays closed unless the settings name one.
  VIMAP(std::uint16_t portNumber, VStreamFactory factory, std::uint16_t tlsPortNumber = 0);

  // What the listener tells a connection it turns away: "* BYE [UNAVAILABLE] <text>" CR LF.
  static std::string BusyReply(VAdmission reason);
};
