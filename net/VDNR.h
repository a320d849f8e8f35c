#pragma once
// VDNR: the server's own DNS stub resolver. Sends recursive queries for A and MX records over
// one UDP socket to the configured name servers and answers blocking lookups from any thread
// (SMTP sessions and delivery, the IP lists, the domain layer). Class operations only; the
// state is process-wide.
//
// Threads: any thread looks names up and blocks until its answer or its last time-out; the
// receiver thread reads every datagram and hands it to the waiting request it belongs to; the
// time-outer thread marks requests that waited too long. initialize() and close() run on the
// main thread at start-up and shutdown. The lock "DNR" guards the queue of outstanding
// requests and the settings (servers, time-out); it is a leaf (nothing else is taken under it).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "core/VStatus.h"
#include "net/VDNSPacket.h"
#include "net/VDNSServers.h"

class VSettings;

class VDNR {
 public:
  static constexpr const char* keyDNRLogLevel = "DNRLogLevel";
  // A list of "address" or "address:port" texts; when empty or absent, the servers of the
  // system resolver configuration are used.
  static constexpr const char* keyDNSServers = "DNSServers";
  // How long one attempt waits for its answer before the query is sent again.
  static constexpr const char* keyDNSTimeout = "DNSTimeout";
  static constexpr int kDefaultLogLevel = 3;
  static constexpr std::int32_t kDefaultTimeoutSeconds = 50;
  static constexpr std::int32_t kMaxTimeoutSeconds = 600;
  // Sends of one query (the first and two resends) before the lookup fails.
  static constexpr int kAttempts = 3;
  // The system resolver configuration read by initialize().
  static constexpr const char* tResolvConfPath = "/etc/resolv.conf";

  // Starts the resolver: reads the name servers, opens the socket and starts both threads.
  // Does nothing when already running. When the socket cannot be made, a "+++" console line
  // says why and every lookup fails.
  static void initialize();
  // Stops both threads and closes the socket. Lookups still waiting fail at once.
  static void close();
  static bool isRunning();

  // The IPv4 addresses (host order) of `name`, in answer order, at most `maxAddresses`
  // (19 for a relay, 39 for the main domain name, 9 for a domain). A name that is a dotted IPv4
  // address is answered with that address and no query. Errors are texts for replies and
  // reports: "bad host name", "DNR System Error" (not running), "DNS transaction timeout",
  // "host name is unknown" (the name does not exist), and the other texts of VDNSPacket.h.
  static VResult<std::vector<std::uint32_t>> searchAddress(std::string_view name,
                                                           std::size_t maxAddresses);
  // The MX records of `name` (at most kMXRelaysMax). Take them in order of preference with
  // FindHighestMXRecord. Errors as for searchAddress, with "No DNR resources" when the
  // resolver is not running.
  static VResult<dnsMXSearchResult> searchMXRecords(std::string_view name);

  // Main settings: adds "DNRLogLevel", "DNSTimeout" and, when set, "DNSServers".
  static void getSettings(VSettings& settings);
  // Applies those keys, each on its own: an unacceptable value keeps the previous one and
  // makes the result false. Takes effect for the next attempt of every lookup.
  static bool setSettings(const VSettings& settings);

  // The servers queries go to now, and the time-out of one attempt.
  static std::vector<VDNSServer> servers();
  static std::chrono::milliseconds attemptTimeout();
  // Sets the time-out of one attempt below the settings' one-second grain (tests).
  static void setAttemptTimeout(std::chrono::milliseconds timeout);
  static int logLevel();

 private:
  // Defined in VDNR_private.h, used by the resolver's own files only.
  struct Request;  // one outstanding query
  struct Runtime;  // socket, lock, queue and threads while running
  struct Config;   // servers, time-out and log level; kept across restarts

  static Config& config();
  static std::shared_ptr<Runtime> runtime();
  static VStatus prepareAndSendRequest(std::string_view name, VDNSType type,
                                       std::vector<std::uint8_t>& response);
  static VStatus sendRequest(Runtime& runtime, Request& request);
  static void receiver(Runtime& runtime);
  static void timeouter(Runtime& runtime);
  static void deliverResponse(Runtime& runtime, std::vector<std::uint8_t> datagram,
                              const VDNSServer& from);
  static void wakeTimeouter();
};
