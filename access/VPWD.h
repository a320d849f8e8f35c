#pragma once
// VPWD: the "PWD" module, an access module (see VAccessModule.h) whose listener runs one
// VPWDInput session per connection on the password-change port.

#include <cstdint>
#include <memory>
#include <string>

#include "access/VAccessModule.h"

class VPWD : public VAccessModule {
 public:
  static constexpr std::uint16_t kPortNumber = 106;
  static constexpr std::uint16_t kAlternatePortNumber = 8106;
  static constexpr const char* tTooManyConnections = "too many connections, try later";
  static constexpr const char* tTooManyFromAddress =
      "too many connections from your address, try later";

  // The module with its listener on port 106, or 8106 when this process may not use system
  // ports. The listener stays closed until the settings are applied. Never null.
  static std::unique_ptr<VModule> Create();
  // For tests: the sessions come from `factory`.
  VPWD(std::uint16_t portNumber, VStreamFactory factory);

  // What the listener tells a connection it turns away: "500 <text>" CR LF.
  static std::string BusyReply(VAdmission reason);
};
