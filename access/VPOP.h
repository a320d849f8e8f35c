#pragma once
// VPOP: the "POP" module, an access module (see VAccessModule.h) whose listener runs one
// VPOPInput session per connection on the POP3 port. Connections that have not logged in are
// held to the limits of VPreLoginLimits, and one client address to a tenth of each
// listener's channels (VListener::setAddressShare).
//
// Threads: settings change on the main or an HTTP thread; sessions read them on their own.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "access/VAccessModule.h"
#include "access/VPreLoginLimits.h"

class VPOP : public VAccessModule {
 public:
  static constexpr std::uint16_t kPortNumber = 110;
  static constexpr std::uint16_t kTLSPortNumber = 995;
  static constexpr std::uint16_t kAlternateTLSPortNumber = 8995;
  static constexpr std::uint16_t kAlternatePortNumber = 8110;
  // The response code tells clients that trying again later may work.
  static constexpr const char* tTooManyConnections = "[SYS/TEMP] too many connections, try later";
  static constexpr const char* tTooManyFromAddress =
      "[SYS/TEMP] too many connections from your address, try later";
  static constexpr const char* tTooManyNotLoggedIn =
      "[SYS/TEMP] too many connections that have not logged in, try later";
  static constexpr std::int32_t kAddressShare = 10;

  // The module with its listener on port 110, or 8110 when this process may not use system
  // ports. The listener stays closed until the settings are applied. Never null.
  static std::unique_ptr<VModule> Create();
  // For tests: the sessions come from `factory` (a VPOPInput with test options, say); the
  // port of implicit TLS stays closed unless the settings name one.
  VPOP(std::uint16_t portNumber, VStreamFactory factory, std::uint16_t tlsPortNumber = 0);

  // What the listener tells a connection it turns away: "-ERR [SYS/TEMP] <text>" CR LF.
  static std::string BusyReply(VAdmission reason);

  // The access module's settings, then the limits before login. False when a value was
  // refused.
  bool setSettings(const VSettings* settings) override;
  std::optional<VSettings> getSettings() const override;
  VPreLoginLimits* preLoginLimits() override { return &preLogin_; }

 private:
  VPreLoginLimits preLogin_;
};
