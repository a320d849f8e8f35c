/*
 * Builds the "SIEVE" access module: its port follows whether this process may use system ports,
 * turned-away connections get a BYE line with the reason, and the settings carry the limits before
 * login.
 */
#include "access/VManageSieve.h"

#include <utility>

#include "access/VManageSieveInput.h"
#include "core/VServer.h"
#include "core/VSettings.h"

std::unique_ptr<VModule> VManageSieve::Create() {
  const std::uint16_t port = CanUseSystemPorts() ? kPortNumber : kAlternatePortNumber;
  return std::make_unique<VManageSieve>(port, [] { return std::make_unique<VManageSieveInput>(); });
}

VManageSieve::VManageSieve(std::uint16_t portNumber, VStreamFactory factory)
    : VAccessModule("SIEVE", portNumber, 0, std::move(factory), &VManageSieve::BusyReply) {
  log(kLogLowLevel, "SIEVE installed");
}

std::string VManageSieve::BusyReply(VAdmission reason) {
  return std::string("BYE \"") +
         (reason == VAdmission::kAddressBusy ? tTooManyFromAddress : tTooManyConnections) +
         "\"\r\n";
}

// The limits are read first, and applied only when the access module's settings are taken too, so
// a refused value leaves the old limits in force.
bool VManageSieve::setSettings(const VSettings* settings) {
  const std::optional<VPreLoginLimits::Times> preLogin = VPreLoginLimits::Read(settings);
  if (!preLogin || !VAccessModule::setSettings(settings)) {
    return false;
  }
  preLogin_.apply(*preLogin);
  return true;
}

std::optional<VSettings> VManageSieve::getSettings() const {
  std::optional<VSettings> settings = VAccessModule::getSettings();
  if (settings) {
    preLogin_.addSettings(*settings);
  }
  return settings;
}
