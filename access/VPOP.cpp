#include "access/VPOP.h"

#include <utility>

#include "access/VPOPInput.h"
#include "core/VServer.h"

std::unique_ptr<VModule> VPOP::Create() {
  const std::uint16_t port = CanUseSystemPorts() ? kPortNumber : kAlternatePortNumber;
  return std::make_unique<VPOP>(port, [] { return std::make_unique<VPOPInput>(); });
}

VPOP::VPOP(std::uint16_t portNumber, VStreamFactory factory) : VModule("POP") {
  listener_ = std::make_unique<VListener>(this, portNumber, std::move(factory), &VPOP::BusyReply);
  AddAccessModule(this);
  log(kLogLowLevel, "POP installed");
}

VPOP::~VPOP() {
  close();
}

std::string VPOP::BusyReply(VAdmission reason) {
  return std::string("-ERR ") +
         (reason == VAdmission::kAddressBusy ? tTooManyFromAddress : tTooManyConnections) + "\r\n";
}

void VPOP::close() {
  // The listener's sessions log through this module, so they must end before it goes.
  if (listener_) {
    listener_->close();
  }
  RemoveAccessModule(this);
  VModule::close();
}

bool VPOP::setSettings(const VSettings* settings) {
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

std::optional<VSettings> VPOP::getSettings() const {
  std::optional<VSettings> settings = VModule::getSettings();
  if (settings) {
    settings->addSubOptions(listener_->getSettings(), keyListener);
  }
  return settings;
}
