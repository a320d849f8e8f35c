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
  // The port of TLS from the first byte. The protocol has no registered one; this sits beside
  // the administrator's TLS ports (9010, 9100) and needs no privilege, so it is the same
  // whether or not the process may use system ports.
  static constexpr std::uint16_t kTLSPortNumber = 9106;
  static constexpr const char* tTooManyConnections = "too many connections, try later";
  static constexpr const char* tTooManyFromAddress =
      "too many connections from your address, try later";

  // The module with its listener on port 106, or 8106 when this process may not use system
  // ports, and its TLS listener on port 9106: old and new passwords cross the network, so a
  // client elsewhere should use that one. The listeners stay closed until the settings are
  // applied. Never null.
  static std::unique_ptr<VModule> Create();
  // For tests: the sessions come from `factory`; the TLS port stays closed unless the
  // settings name one.
  VPWD(std::uint16_t portNumber, VStreamFactory factory, std::uint16_t tlsPortNumber = 0);

  // What the listener tells a connection it turns away: "500 <text>" CR LF.
  static std::string BusyReply(VAdmission reason);
};
