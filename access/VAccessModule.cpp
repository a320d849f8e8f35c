#include "access/VAccessModule.h"

#include <utility>

#include "net/VStream.h"

bool LoginNeedsTLS(const VStream& session) {
  const auto* module = dynamic_cast<const VAccessModule*>(session.module());
  // The whole 127/8 block and ::1 never leave this machine: nobody can listen in on them.
  return module != nullptr && module->requireTLSForLogin() && !session.isTLSActive() &&
         !session.remoteAddress().isLoopback();
}

VAccessModule::VAccessModule(const char* name, std::uint16_t portNumber,
                             std::uint16_t tlsPortNumber, VStreamFactory factory,
                             VBusyReply busyReply)
    : VModule(name) {
  listener_ = std::make_unique<VListener>(this, portNumber, factory, std::move(busyReply));
  // A client of implicit TLS could not read a plain busy reply: it is closed without one.
  tlsListener_ = std::make_unique<VListener>(this, tlsPortNumber, std::move(factory));
  tlsListener_->dispatcher().setImplicitTLS(true);
  AddAccessModule(this);
}

VAccessModule::~VAccessModule() {
  close();
}

void VAccessModule::close() {
  // The listeners' sessions log through this module, so they must end before it goes.
  if (listener_) {
    listener_->close();
  }
  if (tlsListener_) {
    tlsListener_->close();
  }
  RemoveAccessModule(this);
  VModule::close();
}

void VAccessModule::countOpenSessions(VMetrics::Gauges& gauges) {
  const std::string_view module = name();
  const VMetricProtocol protocol = module == "POP"     ? VMetricProtocol::kPOP
                                   : module == "IMAP"  ? VMetricProtocol::kIMAP
                                   : module == "SIEVE" ? VMetricProtocol::kSIEVE
                                                       : VMetricProtocol::kPWD;
  gauges.openSessions[static_cast<int>(protocol)] =
      listener().dispatcher().busyCount() + tlsListener().dispatcher().busyCount();
}

bool VAccessModule::setSettings(const VSettings* settings) {
  if (!VModule::setSettings(settings)) {
    return false;
  }
  bool requireTLS = false;
  if (settings != nullptr && !settings->getBoolean(requireTLS, keyRequireTLSForLogin)) {
    return false;
  }
  if (!setListenerSettings(*listener_, settings, keyListener) ||
      !setListenerSettings(*tlsListener_, settings, keyTLSListener)) {
    return false;
  }
  requireTLSForLogin_ = requireTLS;
  return true;
}

bool VAccessModule::setListenerSettings(VListener& listener, const VSettings* settings,
                                        const char* key) {
  const VSettings* listenerSettings = nullptr;
  if (settings != nullptr && !settings->getSubOptions(listenerSettings, key)) {
    return false;
  }
  if (listenerSettings == nullptr) {
    return listener.setSettings(0, kDefaultChannels);
  }
  if (listenerSettings->contains(VListener::keyMaxInputChannels) || listener.maxStreams() > 0) {
    return listener.setSettings(listenerSettings);
  }
  // A dictionary that only moves the port must not leave a new listener closed.
  VSettings withLimit = *listenerSettings;
  withLimit.addInt(kDefaultChannels, VListener::keyMaxInputChannels);
  return listener.setSettings(&withLimit);
}

std::optional<VSettings> VAccessModule::getSettings() const {
  std::optional<VSettings> settings = VModule::getSettings();
  if (settings) {
    settings->addSubOptions(listener_->getSettings(), keyListener);
    // A module made without a port of implicit TLS has nothing to write back for it.
    if (tlsListener_->portNumber() != 0) {
      settings->addSubOptions(tlsListener_->getSettings(), keyTLSListener);
    }
    settings->addBoolean(requireTLSForLogin_.load(), keyRequireTLSForLogin);
  }
  return settings;
}
