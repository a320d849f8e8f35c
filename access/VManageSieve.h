#pragma once
// VManageSieve: the "SIEVE" module, an access module (see VAccessModule.h) whose listener runs
// one VManageSieveInput session per connection, so that users manage their Sieve scripts
// with ManageSieve clients (RFC 5804). TLS comes by STARTTLS; the protocol has no port of
// implicit TLS, so "TLSListener" stays closed unless the settings name a port. Connections
// that have not logged in are held to the limits of VPreLoginLimits, as IMAP's are.
//
// Threads: settings change on the main or an HTTP thread; sessions read them on their own.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "access/VAccessModule.h"
#include "access/VPreLoginLimits.h"

class VManageSieve : public VAccessModule {
 public:
  static constexpr std::uint16_t kPortNumber = 4190;
  static constexpr std::uint16_t kAlternatePortNumber = 8190;
  static constexpr const char* tTooManyConnections = "too many connections, try later";
  static constexpr const char* tTooManyFromAddress =
      "too many connections from your address, try later";
  static constexpr const char* tTooManyNotLoggedIn =
      "too many connections that have not logged in, try later";

  // The module with its listener on port 4190, or 8190 when this process may not use system
  // ports (4190 is not one, but the choice follows the other modules so that an unprivileged
  // test or development server uses the 8000 ports throughout). The listener stays closed
  // until the settings are applied. Never null.
  static std::unique_ptr<VModule> Create();
  // For tests: the sessions come from `factory`.
  VManageSieve(std::uint16_t portNumber, VStreamFactory factory);

  // What the listener tells a connection it turns away: BYE with the reason.
  static std::string BusyReply(VAdmission reason);

  // The access module's settings, then the limits before login. False when a value was
  // refused.
  bool setSettings(const VSettings* settings) override;
  std::optional<VSettings> getSettings() const override;
  VPreLoginLimits* preLoginLimits() override { return &preLogin_; }

 private:
  VPreLoginLimits preLogin_;
};
