// The resolver's second try over TCP, for answers that came over UDP with TC set: one fresh
// connection per query to the server that sent the truncated answer (VDNSExchange). It runs in
// the looking-up thread, so a slow TCP server holds up that lookup only, never the receiver;
// the whole exchange gets one attempt's time-out.

#include "dns/VDNR.h"

#include <errno.h>

#include "dns/VDNR_private.h"
#include "dns/VDNSExchange.h"

VStatus VDNR::askOverTCP(const Request& request, std::vector<std::uint8_t>& response) {
  const VDNSServer& server = request.answeredBy;
  // The query keeps its identifier: only this connection can carry the answer.
  VDNSExchangeResult exchange =
      ExchangeDNSOverTCP(server, request.query, VDNSExchangeClock::now() + attemptTimeout());
  if (exchange.failure) {
    DNRLog(kLogProblems, request.theID, request.pSourceName, "TCP to DNS %s: %s. Errno=%d",
           DNSServerLogName(server), exchange.failure->what, exchange.failure->error);
    return VStatus::Error(exchange.failure->error == ETIMEDOUT ? "DNS transaction timeout"
                                                               : "Truncated DNS response");
  }
  std::vector<std::uint8_t>& answer = exchange.answer;
  if (answer.size() < kDNSHeaderSize) {
    DNRLog(kLogProblems, request.theID, request.pSourceName,
           "TCP answer of %d bytes from DNS %s discarded", answer.size(), DNSServerLogName(server));
    return VStatus::Error("Bad DNS response");
  }
  if (!DNSResponseMatchesQuery(answer, request.query)) {
    DNRLog(kLogProblems, request.theID, request.pSourceName,
           "TCP answer from DNS %s not matching the query discarded", DNSServerLogName(server));
    return VStatus::Error("Bad DNS response");
  }
  DNRLog(kLogAllInfo, request.theID, request.pSourceName, "got %d bytes over TCP:%P", answer.size(),
         VLogBytes{answer.data(), answer.size()});
  response = std::move(answer);
  return VStatus::OK();
}
