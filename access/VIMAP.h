#pragma once
// VIMAP: the "IMAP" module. It owns the listener of the IMAP port, whose dispatcher runs one
// VIMAPInput session per connection, and its settings: "LogLevel" and the listener's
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

class VIMAP : public VModule {
 public:
  static constexpr const char* keyListener = "Listener";
  static constexpr std::uint16_t kPortNumber = 143;
  static constexpr std::uint16_t kAlternatePortNumber = 8143;
  static constexpr std::uint16_t kDefaultChannels = 50;
  // Sent after "* BYE [UNAVAILABLE]": the response code tells clients to try again later.
  static constexpr const char* tTooManyConnections = "too many connections, try later";
  static constexpr const char* tTooManyFromAddress =
      "too many connections from your address, try later";

  // The module with its listener on port 143, or 8143 when this process may not use system
  // ports. The listener stays closed until the settings are applied. Never null.
  static std::unique_ptr<VModule> Create();
  // For tests: the sessions come from `factory` (a VIMAPInput with test options, say).
  VIMAP(std::uint16_t portNumber, VStreamFactory factory);
  ~VIMAP() override;

  VListener& listener() { return *listener_; }
  // What the listener tells a connection it turns away: "* BYE [UNAVAILABLE] <text>" CR LF.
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
