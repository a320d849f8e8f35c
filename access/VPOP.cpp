#include "access/VPOP.h"

#include <utility>

#include "access/VPOPInput.h"
#include "core/VServer.h"

std::unique_ptr<VModule> VPOP::Create() {
  const bool systemPorts = CanUseSystemPorts();
  return std::make_unique<VPOP>(
      systemPorts ? kPortNumber : kAlternatePortNumber,
      [] { return std::make_unique<VPOPInput>(); },
      systemPorts ? kTLSPortNumber : kAlternateTLSPortNumber);
}

VPOP::VPOP(std::uint16_t portNumber, VStreamFactory factory, std::uint16_t tlsPortNumber)
    : VAccessModule("POP", portNumber, tlsPortNumber, std::move(factory), &VPOP::BusyReply) {
  log(kLogLowLevel, "POP installed");
}

std::string VPOP::BusyReply(VAdmission reason) {
  return std::string("-ERR ") +
         (reason == VAdmission::kAddressBusy ? tTooManyFromAddress : tTooManyConnections) + "\r\n";
}
