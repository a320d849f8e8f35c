#pragma once
// VAccessModule: what the mailbox-access modules (POP, IMAP) share. Each owns the listener of
// its port and the listener of its port of implicit TLS, whose dispatchers run one session per
// connection, and has the settings "LogLevel", the listeners' dictionaries under "Listener"
// and "TLSListener", and "RequireTLSForLogin" (no login without TLS except from loopback). It
// is listed among the access modules while open.
//
// Threads: created, configured and closed on the main thread; settings may also change on an
// HTTP session thread. The listener guards its own state; the module keeps none of its own.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "core/VModule.h"
#include "net/VListener.h"
#include "net/VStreamDispatch.h"
#include "web/VModulePages.h"

class VPreLoginLimits;
class VStream;

// Whether a login on `session` must be refused until TLS is on: its module asks for TLS, the
// connection has none, and the client is not on loopback.
bool LoginNeedsTLS(const VStream& session);

class VAccessModule : public VModule, public VModuleControls {
 public:
  static constexpr const char* keyListener = "Listener";
  static constexpr const char* keyTLSListener = "TLSListener";
  static constexpr const char* keyRequireTLSForLogin = "RequireTLSForLogin";
  static constexpr VSettingRule settingRules[] = {VSettingRule::Dictionary(keyListener),
                                                  VSettingRule::Dictionary(keyTLSListener),
                                                  VSettingRule::Switch(keyRequireTLSForLogin)};
  static constexpr std::uint16_t kDefaultChannels = 50;

  ~VAccessModule() override;

  VListener& listener() { return *listener_; }
  VListener& tlsListener() { return *tlsListener_; }
  // Whether a login must come over TLS (loopback clients excepted). Any thread.
  bool requireTLSForLogin() const { return requireTLSForLogin_.load(); }
  // The limits on the module's sessions before login (VPreLoginWindow), or nullptr for a
  // module without them.
  virtual VPreLoginLimits* preLoginLimits() { return nullptr; }

  // Closes the listener (ending every session) and leaves the access-module list.
  void close() override;
  // The log level, then the listener: the defaults (the fixed port, 50 channels) without a
  // dictionary or without a "Listener" entry, else that entry. False when a value was refused.
  void countOpenSessions(VMetrics::Gauges& gauges) override;
  bool setSettings(const VSettings* settings) override;
  std::optional<VSettings> getSettings() const override;
  // The channel limit and log level on the "Access" page (VAccessModule_Web.cpp).
  bool webPageSettings(bool hasParameters, VWebStream& stream, VTemplate& page) override;

 protected:
  // The listeners on `portNumber` and `tlsPortNumber` (0: none until the settings name one)
  // stay closed until the settings are applied; `busyReply` is what the plain one tells a
  // connection it turns away.
  VAccessModule(const char* name, std::uint16_t portNumber, std::uint16_t tlsPortNumber,
                VStreamFactory factory, VBusyReply busyReply);

 private:
  // Applies the dictionary under `key`, or the defaults without one.
  bool setListenerSettings(VListener& listener, const VSettings* settings, const char* key);

  std::unique_ptr<VListener> listener_;
  std::unique_ptr<VListener> tlsListener_;
  std::atomic<bool> requireTLSForLogin_{false};
};
