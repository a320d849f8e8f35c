#include "access/VIMAP.h"

#include <utility>

#include "access/VIMAPInput.h"
#include "core/VServer.h"

std::unique_ptr<VModule> VIMAP::Create() {
  const bool systemPorts = CanUseSystemPorts();
  return std::make_unique<VIMAP>(
      systemPorts ? kPortNumber : kAlternatePortNumber,
      [] { return std::make_unique<VIMAPInput>(); },
      systemPorts ? kTLSPortNumber : kAlternateTLSPortNumber);
}

VIMAP::VIMAP(std::uint16_t portNumber, VStreamFactory factory, std::uint16_t tlsPortNumber)
    : VAccessModule("IMAP", portNumber, tlsPortNumber, std::move(factory), &VIMAP::BusyReply) {
  log(kLogLowLevel, "IMAP installed");
}

std::string VIMAP::BusyReply(VAdmission reason) {
  return std::string("* BYE [UNAVAILABLE] ") +
         (reason == VAdmission::kAddressBusy ? tTooManyFromAddress : tTooManyConnections) + "\r\n";
}
