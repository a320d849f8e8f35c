#include "access/VPOP.h"

#include <utility>

#include "access/VPOPInput.h"
#include "core/VServer.h"

std::unique_ptr<VModule> VPOP::Create() {
  const std::uint16_t port = CanUseSystemPorts() ? kPortNumber : kAlternatePortNumber;
  return std::make_unique<VPOP>(port, [] { return std::make_unique<VPOPInput>(); });
}

VPOP::VPOP(std::uint16_t portNumber, VStreamFactory factory)
    : VAccessModule("POP", portNumber, std::move(factory), &VPOP::BusyReply) {
  log(kLogLowLevel, "POP installed");
}

std::string VPOP::BusyReply(VAdmission reason) {
  return std::string("-ERR ") +
         (reason == VAdmission::kAddressBusy ? tTooManyFromAddress : tTooManyConnections) + "\r\n";
}
