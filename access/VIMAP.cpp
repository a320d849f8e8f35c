#include "access/VIMAP.h"

#include <utility>

#include "access/VIMAPInput.h"
#include "core/VServer.h"

std::unique_ptr<VModule> VIMAP::Create() {
  const std::uint16_t port = CanUseSystemPorts() ? kPortNumber : kAlternatePortNumber;
  return std::make_unique<VIMAP>(port, [] { return std::make_unique<VIMAPInput>(); });
}

VIMAP::VIMAP(std::uint16_t portNumber, VStreamFactory factory)
    : VAccessModule("IMAP", portNumber, std::move(factory), &VIMAP::BusyReply) {
  log(kLogLowLevel, "IMAP installed");
}

std::string VIMAP::BusyReply(VAdmission reason) {
  return std::string("* BYE [UNAVAILABLE] ") +
         (reason == VAdmission::kAddressBusy ? tTooManyFromAddress : tTooManyConnections) + "\r\n";
}
