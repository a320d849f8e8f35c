#pragma once
// VDNR: the server's own DNS stub resolver. Sends recursive queries for A, AAAA, MX, TXT, SRV
// and PTR records over UDP to the configured name servers (IPv4 or IPv6, each from a socket of
// its own family) and answers blocking lookups from any thread (SMTP sessions and delivery,
// the IP lists, the domain layer). Class operations only; the state is process-wide. Every
// send of a query goes out from a fresh socket on a port the kernel picks at random, connected
// to that server (RFC 5452): strangers choose the names the server looks up, and a forged
// answer would have to hit the port as well as the 16-bit identifier. Nothing is cached: every
// lookup asks.
//
// An answer with TC set (more than a UDP datagram holds) is asked for again over TCP, from the
// server that sent it, on a fresh connection (RFC 7766 framing: a 2-byte length before each
// message), by the looking-up thread itself, within one attempt's time-out.
//
// Threads: any thread looks names up and blocks until its answer or its last time-out; the
// receiver thread watches the sockets of every query in flight and hands each datagram to the
// query it belongs to; the time-outer thread marks requests that waited too long. Neither lets
// an exception end it: it logs the exception and goes on. initialize() and close() run on the
// main thread at start-up and shutdown. The lock "DNR" guards the queue of outstanding
// requests and their sockets; it is a leaf (nothing else is taken under it).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "core/VIPAddress.h"
#include "core/VLog.h"
#include "core/VSettingRule.h"
#include "core/VStatus.h"
#include "dns/VDNSPacket.h"
#include "dns/VDNSServers.h"
#include "net/VDANEKeys.h"

class VLock;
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
  // Its keys in the main settings, with what they accept.
  static constexpr VSettingRule ruleDNRLogLevel =
      VSettingRule::Number(keyDNRLogLevel, kLogCrashesOnly, kLogAllInfo);
  static constexpr VSettingRule ruleDNSTimeout =
      VSettingRule::Seconds(keyDNSTimeout, 1, kMaxTimeoutSeconds);
  static constexpr VSettingRule settingRules[] = {ruleDNRLogLevel, ruleDNSTimeout,
                                                  VSettingRule::List(keyDNSServers)};
  // Sends of one query (the first and two resends) before the lookup fails.
  static constexpr int kAttempts = 3;
  // The system resolver configuration read by initialize().
  static constexpr const char* tResolvConfPath = "/etc/resolv.conf";

  // Starts the resolver: reads the name servers and starts both threads. Does nothing when
  // already running. When no UDP socket can be made (tried once here), a "+++" console line
  // says why and every lookup fails.
  static void initialize();
  // Stops both threads. Lookups still waiting fail at once and close their sockets.
  static void close();
  static bool isRunning();

  // The IPv4 addresses (host order) of `name`, in answer order, at most `maxAddresses`
  // (19 for a relay, 39 for the main domain name, 9 for a domain). A name that is a dotted IPv4
  // address is answered with that address and no query. Errors are texts for replies and
  // reports: "bad host name", "DNR System Error" (not running), "DNS transaction timeout",
  // "host name is unknown" (the name does not exist), and the other texts of VDNSPacket.h.
  static VResult<std::vector<std::uint32_t>> searchAddress(std::string_view name,
                                                           std::size_t maxAddresses);
  // The IPv6 addresses of `name` (AAAA records), in answer order, at most `maxAddresses`. A
  // name that is a textual IPv6 address ("2001:db8::1") is answered with that address and no
  // query. A name that exists without AAAA records gives an empty list. Errors as for
  // searchAddress (not running: "DNR System Error"), with "AAAA" in the texts.
  static VResult<std::vector<VIPv6Address>> searchAddress6(std::string_view name,
                                                           std::size_t maxAddresses);
  // The IPv4 addresses of `name` (A records) and, with `withIPv6`, its IPv6 addresses (AAAA
  // records) after them, each family in answer order and at most `maxAddresses` long. A name
  // that is an address of either family is answered with that address and no query. A name
  // with addresses of one family only gives those. When there are none, the error of the A
  // lookup, unless the AAAA lookup failed for a passing reason (a time-out, a server failure)
  // while the A lookup found no records: then the AAAA lookup's error, so that the caller
  // tries again later.
  static VResult<std::vector<VIPAddress>> searchIPAddresses(std::string_view name,
                                                            std::size_t maxAddresses,
                                                            bool withIPv6);
  // The MX records of `name` (at most kMXRelaysMax). Take them in order of preference with
  // FindHighestMXRecord. Errors as for searchAddress, with "No DNR resources" when the
  // resolver is not running.
  static VResult<dnsMXSearchResult> searchMXRecords(std::string_view name);
  // The TXT records of `name`, in answer order: each its character-strings joined with nothing
  // between them (RFC 7208 3.3), at most kTXTRecordsMax. A name that exists but has no TXT
  // record gives an empty list (callers such as SPF must tell "none" from a failure). Errors
  // as for searchMXRecords, and "too many TXT records in DNS response".
  static VResult<std::vector<std::string>> searchTXTRecords(std::string_view name);

  // ---- Service and pointer lookups (VDNR_Lookups.cpp) ----------------------------------------
  // The SRV records of `name` ("_imaps._tcp.example.com"), in answer order, at most
  // kSRVRecordsMax; a target of "." reads as an empty target. A name that exists but has no SRV
  // record gives an empty list. Errors as for searchTXTRecords, with "SRV" in the texts.
  static VResult<std::vector<VDNSSRVRecord>> searchSRVRecords(std::string_view name);
  // The host names the PTR records of an IPv4 address (host order) give, from its name under
  // in-addr.arpa, in answer order. Empty when the name exists without PTR records; "host name
  // is unknown" when it does not exist. Errors as for searchSRVRecords, with "PTR".
  static VResult<std::vector<std::string>> searchPTRRecords(std::uint32_t address);
  // The same for an address of either family (its name under in-addr.arpa or ip6.arpa).
  static VResult<std::vector<std::string>> searchPTRRecords(const VIPAddress& address);
  // The same for a name under in-addr.arpa or ip6.arpa given whole ("4.3.2.1.in-addr.arpa",
  // the 32 nibbles of an IPv6 address under ip6.arpa), as SPF asks it. "bad host name" for a
  // name that cannot be sent.
  static VResult<std::vector<std::string>> searchPTRRecords(std::string_view reverseName);
  // Whether `name` owns an SOA record, that is whether it is the apex of a zone (how the
  // dynamic updates find the zone of a name). False when the name exists without one; "host
  // name is unknown" when it does not exist; other errors as for searchTXTRecords.
  static VResult<bool> hasSOARecord(std::string_view name);
  // The TLSA records of `name` ("_25._tcp.mail.example.com", VDNR_TLSA.cpp), and the smallest
  // of their TTLs. No DNSSEC proof is asked for: the callers judge their own server's records.
  // A name without TLSA records, or that does not exist, gives none; errors as for
  // searchSRVRecords.
  static VResult<VPublishedTLSA> searchTLSARecords(std::string_view name);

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
  // Asks `request`'s query again over TCP of the server that answered it with TC set, and
  // puts the whole answer in `response`. Errors: "DNS transaction timeout" when the exchange
  // takes longer than one attempt's time-out, "Bad DNS response" for an answer that is too
  // short or not the query's, "Truncated DNS response" when the connection fails or ends early.
  static VStatus askOverTCP(const Request& request, std::vector<std::uint8_t>& response);
  // Takes the request out of the queue and closes its sockets. Call with the lock held.
  static void unlinkRequest(Runtime& runtime, Request& request);
  static void wakeReceiver(Runtime& runtime);
  static void receiver(Runtime& runtime);
  // One pass of the receiver: waits for datagrams or a wake-up and hands out what came.
  // False once close() has asked it to stop.
  static bool receiveOnce(Runtime& runtime, std::vector<std::uint8_t>& buffer);
  // Reads one datagram from `fd` when it is still the socket of a queued request, and hands
  // it to that request. Call with the lock held: then no socket of the queue closes meanwhile,
  // and a number that is no longer a query's socket is never read. False after an unexpected
  // receive error.
  static bool readResponse(Runtime& runtime, int fd, std::vector<std::uint8_t>& buffer);
  static void deliverResponse(Request& request, std::vector<std::uint8_t> datagram,
                              const VDNSServer& from);
  static void timeouter(Runtime& runtime);
  // One pass of the time-outer; entered and left with the lock held.
  static void timeOutPass(Runtime& runtime, std::unique_lock<VLock>& lock);
  static void wakeTimeouter();
};
