#include "access/VAccessModule.h"

#include <utility>

VAccessModule::VAccessModule(const char* name, std::uint16_t portNumber, VStreamFactory factory,
                             VBusyReply busyReply)
    : VModule(name) {
  listener_ =
      std::make_unique<VListener>(this, portNumber, std::move(factory), std::move(busyReply));
  AddAccessModule(this);
}

VAccessModule::~VAccessModule() {
  close();
}

void VAccessModule::close() {
  // The listener's sessions log through this module, so they must end before it goes.
  if (listener_) {
    listener_->close();
  }
  RemoveAccessModule(this);
  VModule::close();
}

bool VAccessModule::setSettings(const VSettings* settings) {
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

std::optional<VSettings> VAccessModule::getSettings() const {
  std::optional<VSettings> settings = VModule::getSettings();
  if (settings) {
    settings->addSubOptions(listener_->getSettings(), keyListener);
  }
  return settings;
}
