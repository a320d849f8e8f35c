/*
 * Builds the POP access module: it wires the listeners to VPOPInput sessions and to the busy
 * reply, and keeps the pre-login limits in the settings alongside the base module's.
 */
#include "access/VPOP.h"

#include <utility>

#include "access/VPOPInput.h"
#include "core/VServer.h"
#include "core/VSettings.h"

std::unique_ptr<VModule> VPOP::Create() {
  // Both ports switch together: 110 and 995, or 8110 and 8995 when system ports cannot be used.
  const bool systemPorts = CanUseSystemPorts();
  return std::make_unique<VPOP>(
      systemPorts ? kPortNumber : kAlternatePortNumber,
      [] { return std::make_unique<VPOPInput>(); },
      systemPorts ? kTLSPortNumber : kAlternateTLSPortNumber);
}

VPOP::VPOP(std::uint16_t portNumber, VStreamFactory factory, std::uint16_t tlsPortNumber)
    : VAccessModule("POP", portNumber, tlsPortNumber, std::move(factory), &VPOP::BusyReply) {
  // Strangers use the port before any login: no few addresses may hold every channel.
  listener().setAddressShare(kAddressShare);
  tlsListener().setAddressShare(kAddressShare);
  log(kLogLowLevel, "POP installed");
}

std::string VPOP::BusyReply(VAdmission reason) {
  return std::string("-ERR ") +
         (reason == VAdmission::kAddressBusy ? tTooManyFromAddress : tTooManyConnections) + "\r\n";
}

bool VPOP::setSettings(const VSettings* settings) {
  const std::optional<VPreLoginLimits::Times> preLogin = VPreLoginLimits::Read(settings);
  // The pre-login values are read first and applied only after the base settings are accepted, so
  // a refusal by either leaves preLogin_ unchanged.
  if (!preLogin || !VAccessModule::setSettings(settings)) {
    return false;
  }
  preLogin_.apply(*preLogin);
  return true;
}

std::optional<VSettings> VPOP::getSettings() const {
  std::optional<VSettings> settings = VAccessModule::getSettings();
  if (settings) {
    preLogin_.addSettings(*settings);
  }
  return settings;
}
