#pragma once
// VPOP: the "POP" module. It owns the listener of the POP3 port, whose dispatcher runs one
// VPOPInput session per connection, and its settings: "LogLevel" and the listener's
// dictionary under "Listener".
//
// Threads: created, configured and closed on the main thread; settings may also change on an
// HTTP session thread. The listener guards its own state; the module keeps none of its own.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/VModule.h"
#include "net/VListener.h"
#include "net/VStreamDispatch.h"

class VPOP : public VModule {
 public:
  static constexpr const char* keyListener = "Listener";
  static constexpr std::uint16_t kPortNumber = 110;
  static constexpr std::uint16_t kAlternatePortNumber = 8110;
  static constexpr std::uint16_t kDefaultChannels = 50;
  // The response code tells clients that trying again later may work.
  static constexpr const char* tTooManyConnections = "[SYS/TEMP] too many connections, try later";
  static constexpr const char* tTooManyFromAddress =
      "[SYS/TEMP] too many connections from your address, try later";

  // The module with its listener on port 110, or 8110 when this process may not use system
  // ports. The listener stays closed until the settings are applied. Never null.
  static std::unique_ptr<VModule> Create();
  // For tests: the sessions come from `factory` (a VPOPInput with test options, say).
  VPOP(std::uint16_t portNumber, VStreamFactory factory);
  ~VPOP() override;

  VListener& listener() { return *listener_; }
  // What the listener tells a connection it turns away: "-ERR [SYS/TEMP] <text>" CR LF.
  static std::string BusyReply(VAdmission reason);

  // Closes the listener (ending every session) and leaves the access-module list.
  void close() override;
  // The log level, then the listener: the defaults (the fixed port, 50 channels) without a
  // dictionary or without a "Listener" entry, else that entry. False when a value was refused.
  bool setSettings(const VSettings* settings) override;
  std::optional<VSettings> getSettings() const override;

 private:
  std::unique_ptr<VListener> listener_;
};
