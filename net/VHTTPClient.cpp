/*
 * Carries out one HTTPS exchange per request call. The URL is parsed and its host resolved by the
 * options' resolver or the system's; each address is tried until one connects. Then a TLS session
 * is set up for the host, the bytes from FormatHTTPRequest are written, and the reply is fed to a
 * VHTTPResponseReader until it yields a response or the peer closes. One deadline, fixed at the
 * start, bounds every step, and each TLS call gets the abort flag.
 */
#include "net/VHTTPClient.h"

#include <netdb.h>
#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <vector>

#include "net/VSocket.h"
#include "net/VSocketAddress.h"
#include "net/VTCP.h"
#include "net/VTLSSession.h"

namespace {

using Clock = std::chrono::steady_clock;

// Whole seconds to the deadline, truncated and never below 1, so a connect attempt with 0.4 s
// left, or after the deadline, still gets one second rather than zero.
int SecondsLeft(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::seconds>(deadline - Clock::now());
  return left.count() < 1 ? 1 : static_cast<int>(left.count());
}

// The host's addresses, through the system's resolver (names such as "localhost" come from
// the hosts file, which the DNS resolver of the mail side does not read).
VResult<std::vector<VIPAddress>> Resolve(const std::string& host) {
  addrinfo hints{};
  // Only stream sockets are asked for, so an address is not listed again for each socket type; the
  // zeroed family leaves both IPv4 and IPv6 addresses in.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr)
    return VStatus::Error("cannot resolve " + host);
  std::vector<VIPAddress> addresses;
  for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    // Entries ReadSocketAddress cannot read are skipped; only an empty result is an error.
    if (auto address = ReadSocketAddress(entry->ai_addr, entry->ai_addrlen))
      addresses.push_back(address->address);
  }
  ::freeaddrinfo(found);
  if (addresses.empty())
    return VStatus::Error("cannot resolve " + host);
  return addresses;
}

}  // namespace

VResult<VHTTPClientResponse> VHTTPClient::request(std::string_view method, std::string_view url,
                                                  std::string_view body,
                                                  std::string_view contentType,
                                                  std::string_view accept) {
  const std::optional<VHTTPURL> parsed = ParseHTTPSURL(url);
  if (!parsed)
    return VStatus::Error("not an https URL: " + std::string(url));
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(options_.timeOutSeconds);
  VResult<std::vector<VIPAddress>> addresses =
      options_.resolve ? options_.resolve(parsed->host) : Resolve(parsed->host);
  if (!addresses.ok())
    return addresses.status();
  VSocket socket;
  // If the options' resolver hands back no addresses, the loop does not run and this failure is
  // what is reported.
  VStatus connected = VStatus::Error(tFailedToConnect);
  // A name may stand for several addresses (localhost: ::1 and 127.0.0.1): the first that
  // answers is taken.
  for (const VIPAddress& address : addresses.value()) {
    connected = ConnectSocket(socket, address, parsed->port, SecondsLeft(deadline));
    if (connected.ok())
      break;
  }
  if (!connected.ok())
    return VStatus::Error(connected.text() + " to " + parsed->host);
  std::unique_ptr<VTLSSession> tls =
      VTLSSession::CreateClientTrusting(parsed->host, options_.trustFile);
  if (!tls)
    return VStatus::Error("TLS is not available for " + parsed->host);
  if (VStatus shaken = tls->handshake(socket.get(), deadline, abortFlag_); !shaken.ok())
    return VStatus::Error("TLS with " + parsed->host + ": " + shaken.text());
  const std::string request = FormatHTTPRequest(method, *parsed, body, contentType, accept);
  if (VStatus sent = tls->write(request.data(), request.size(), deadline, abortFlag_); !sent.ok())
    return VStatus::Error("sending to " + parsed->host + ": " + sent.text());
  // A HEAD response has no body, so the reader is told not to wait for one.
  VHTTPResponseReader reader(options_.bodyMax, method == "HEAD");
  char buffer[16384];
  for (;;) {
    const int got = tls->read(buffer, sizeof buffer, deadline, abortFlag_);
    if (got == -2)
      return VStatus::Error("time-out waiting for " + parsed->host);
    if (got < 0)
      return VStatus::Error("reading from " + parsed->host + " failed");
    // A close only makes a response when its body runs to the end of the connection; finish
    // returns an error otherwise.
    if (got == 0)
      return reader.finish();
    VResult<std::optional<VHTTPClientResponse>> added =
        reader.add(std::string_view(buffer, static_cast<std::size_t>(got)));
    if (!added.ok())
      return VStatus::Error(parsed->host + ": " + added.status().text());
    if (added.value())
      return std::move(*added.value());
  }
}
