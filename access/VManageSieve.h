#pragma once
// VManageSieve: the "SIEVE" module, an access module (see VAccessModule.h) whose listener runs
// one VManageSieveInput session per connection, so that users manage their Sieve scripts
// with ManageSieve clients (RFC 5804). TLS comes by STARTTLS; the protocol has no port of
// implicit TLS, so "TLSListener" stays closed unless the settings name a port.

#include <cstdint>
#include <memory>
#include <string>

#include "access/VAccessModule.h"

class VManageSieve : public VAccessModule {
 public:
  static constexpr std::uint16_t kPortNumber = 4190;
  static constexpr std::uint16_t kAlternatePortNumber = 8190;
  static constexpr const char* tTooManyConnections = "too many connections, try later";
  static constexpr const char* tTooManyFromAddress =
      "too many connections from your address, try later";

  // The module with its listener on port 4190, or 8190 when this process may not use system
  // ports (4190 is not one, but the choice follows the other modules so that an unprivileged
  // test or development server uses the 8000 ports throughout). The listener stays closed
  // until the settings are applied. Never null.
  static std::unique_ptr<VModule> Create();
  // For tests: the sessions come from `factory`.
  VManageSieve(std::uint16_t portNumber, VStreamFactory factory);

  // What the listener tells a connection it turns away: BYE with the reason.
  static std::string BusyReply(VAdmission reason);
};
