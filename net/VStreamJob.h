#pragma once
// VStreamJob: one unit of work handed from a poster (a listener's acceptor, the SMTP delivery
// side) to a stream thread of a VStreamDispatch. An input job carries an accepted connection
// and the peer's address; an output job carries the poster's description of the work and no
// socket; a resume job carries a parked session to continue. Moved from the poster to the
// stream thread; never shared.

#include <chrono>
#include <cstdint>
#include <memory>

#include "core/VIPAddress.h"
#include "net/VSocket.h"
#include "net/VStream.h"

struct VStreamJob {
  enum class Kind { kInput, kOutput, kResume };

  Kind kind = Kind::kInput;
  VSocket socket;            // kInput: the connection, owned by the job
  VIPAddress remoteAddress;  // kInput: the peer's address, IPv4 or IPv6
  bool implicitTLS = false;  // kInput: TLS starts before the session's greeting
  // kInput: above zero, the connection comes from a trusted proxy and starts with a PROXY
  // protocol header, which must arrive within this time.
  std::chrono::milliseconds proxyHeaderTimeOut{0};
  std::shared_ptr<void> outputParm;    // kOutput: what to do, as the poster described it
  std::int32_t jobID = 0;              // given by the dispatcher when a thread takes the job
  std::unique_ptr<VStream> parked;     // kResume: the session, as its parker let it go
  VParkWake wake = VParkWake::kInput;  // kResume: what took it up
};
