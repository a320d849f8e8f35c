/*
 * Builds the PWD access module. Create picks port 106, or 8106 without system ports, with TLS on
 * 9106; BusyReply forms the 500 line for turned-away connections.
 */
#include "access/VPWD.h"

#include <utility>

#include "access/VPWDInput.h"
#include "core/VServer.h"

std::unique_ptr<VModule> VPWD::Create() {
  const std::uint16_t port = CanUseSystemPorts() ? kPortNumber : kAlternatePortNumber;
  return std::make_unique<VPWD>(
      port, [] { return std::make_unique<VPWDInput>(); }, kTLSPortNumber);
}

VPWD::VPWD(std::uint16_t portNumber, VStreamFactory factory, std::uint16_t tlsPortNumber)
    : VAccessModule("PWD", portNumber, tlsPortNumber, std::move(factory), &VPWD::BusyReply) {
  log(kLogLowLevel, "PWD installed");
}

// kAddressBusy gets the per-address text, any other reason the general one.
std::string VPWD::BusyReply(VAdmission reason) {
  return std::string("500 ") +
         (reason == VAdmission::kAddressBusy ? tTooManyFromAddress : tTooManyConnections) + "\r\n";
}
