#pragma once
// VAccessModule: what the mailbox-access modules (POP, IMAP) share. Each owns the listener of
// its port, whose dispatcher runs one session per connection, and has two settings:
// "LogLevel" and the listener's dictionary under "Listener". It is listed among the access
// modules while open.
//
// Threads: created, configured and closed on the main thread; settings may also change on an
// HTTP session thread. The listener guards its own state; the module keeps none of its own.

#include <cstdint>
#include <memory>
#include <optional>

#include "core/VModule.h"
#include "net/VListener.h"
#include "net/VStreamDispatch.h"

class VAccessModule : public VModule {
 public:
  static constexpr const char* keyListener = "Listener";
  static constexpr VSettingRule settingRules[] = {VSettingRule::Dictionary(keyListener)};
  static constexpr std::uint16_t kDefaultChannels = 50;

  ~VAccessModule() override;

  VListener& listener() { return *listener_; }

  // Closes the listener (ending every session) and leaves the access-module list.
  void close() override;
  // The log level, then the listener: the defaults (the fixed port, 50 channels) without a
  // dictionary or without a "Listener" entry, else that entry. False when a value was refused.
  bool setSettings(const VSettings* settings) override;
  std::optional<VSettings> getSettings() const override;
  // The channel limit and log level on the "Access" page (VAccessModule_Web.cpp).
  bool webPageSettings(bool hasParameters, VWebStream& stream, VTemplate& page) override;

 protected:
  // The listener on `portNumber` stays closed until the settings are applied; `busyReply`
  // is what it tells a connection it turns away.
  VAccessModule(const char* name, std::uint16_t portNumber, VStreamFactory factory,
                VBusyReply busyReply);

 private:
  std::unique_ptr<VListener> listener_;
};
