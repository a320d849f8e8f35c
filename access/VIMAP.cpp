#include "access/VIMAP.h"

#include <utility>

#include "access/VIMAPInput.h"
#include "core/VServer.h"

std::unique_ptr<VModule> VIMAP::Create() {
  const std::uint16_t port = CanUseSystemPorts() ? kPortNumber : kAlternatePortNumber;
  return std::make_unique<VIMAP>(port, [] { return std::make_unique<VIMAPInput>(); });
}

VIMAP::VIMAP(std::uint16_t portNumber, VStreamFactory factory) : VModule("IMAP") {
  listener_ = std::make_unique<VListener>(this, portNumber, std::move(factory), &VIMAP::BusyReply);
  AddAccessModule(this);
  log(kLogLowLevel, "IMAP installed");
}

VIMAP::~VIMAP() {
  close();
}

std::string VIMAP::BusyReply(VAdmission reason) {
  return std::string("* BYE [UNAVAILABLE] ") +
         (reason == VAdmission::kAddressBusy ? tTooManyFromAddress : tTooManyConnections) + "\r\n";
}

void VIMAP::close() {
  // The listener's sessions log through this module, so they must end before it goes.
  if (listener_) {
    listener_->close();
  }
  RemoveAccessModule(this);
  VModule::close();
}

bool VIMAP::setSettings(const VSettings* settings) {
  if (!VModule::setSettings(settings)) {
    return false;
  }
  const VSettings* listenerSettings = nullptr;
  if (settings != nullptr && !settings->getSubOptions(listenerSettings, keyListener)) {
    return false;
  }
  if (listenerSettings == nullptr) {
    return listener_->setSettings(0, kDefaultChannels);
  }
  if (listenerSettings->contains(VListener::keyMaxInputChannels) || listener_->maxStreams() > 0) {
    return listener_->setSettings(listenerSettings);
  }
  // A dictionary that only moves the port must not leave a new listener closed.
  VSettings withLimit = *listenerSettings;
  withLimit.addInt(kDefaultChannels, VListener::keyMaxInputChannels);
  return listener_->setSettings(&withLimit);
}

std::optional<VSettings> VIMAP::getSettings() const {
  std::optional<VSettings> settings = VModule::getSettings();
  if (settings) {
    settings->addSubOptions(listener_->getSettings(), keyListener);
  }
  return settings;
}
