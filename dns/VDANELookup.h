#pragma once
// VDANELookup: the DNSSEC-validated lookups outgoing DANE needs (RFC 7672 2.2). Only the
// validating resolvers the administrator names in "DNSSECValidatingResolvers" are asked (a
// local unbound, typically), never the ordinary "DNSServers": their AD bit is trusted, no
// other. An empty list leaves DANE off. The TLSA records of an SMTP server are looked up only
// when its address records are secure; a CNAME'd host name is looked up at the end of its
// chain first and then at the name itself (RFC 7672 2.2.2).
//
// A lookup blocks the calling thread (a delivery channel's) for at most the resolvers' share
// of "DNSTimeout" each; no lock is held while waiting.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/VSettingRule.h"
#include "dns/VDNSSECAnswer.h"
#include "dns/VDNSServers.h"
#include "net/VTLSARecord.h"

class VSettings;

// The DANE outlook of one SMTP server.
enum class VDANEStatus {
  kOff,           // no validating resolvers configured
  kInsecure,      // an address or TLSA answer without AD: no DANE
  kSecureDenial,  // secure, but no TLSA records (or no such host): no DANE
  kSecure,        // secure TLSA records: `records`
  kBogus,         // the resolver failed or found the data bogus: a temporary failure
};

struct VDANEHostResult {
  VDANEStatus status = VDANEStatus::kOff;
  std::vector<VTLSARecord> records;    // kSecure: those that parse, usable or not
  std::size_t malformedRecords = 0;    // kSecure: records whose data does not parse
  std::string tlsaName;                // where they were found: "_25._tcp.mx.example"
  std::vector<std::string> hostNames;  // the host, and where its CNAME chain ends if elsewhere
  std::string detail;                  // kBogus: why; else what was decided, for the log
};

class VDANELookup {
 public:
  static constexpr const char* keyDNSSECValidatingResolvers = "DNSSECValidatingResolvers";
  static constexpr VSettingRule ruleDNSSECValidatingResolvers =
      VSettingRule::List(keyDNSSECValidatingResolvers);
  static constexpr VSettingRule settingRules[] = {ruleDNSSECValidatingResolvers};
  static constexpr std::size_t kResolversMax = 5;

  // Registers the key with the main settings (main.cpp at start-up).
  static void Init();
  static void GetSettings(VSettings& settings);
  // "address" or "address:port" texts, an array or one text separated by commas or blanks;
  // a list with one bad entry is refused whole and the old list kept.
  static bool SetSettings(const VSettings& settings);
  static std::vector<VDNSServer> Resolvers();
  static bool IsEnabled() { return !Resolvers().empty(); }

  // The DANE outlook of the SMTP server `host` on `port`, through the configured resolvers
  // with "DNSTimeout" per query.
  static VDANEHostResult LookupHost(std::string_view host, std::uint16_t port = 25);
  static VDANEHostResult LookupHost(const std::vector<VDNSServer>& resolvers, std::string_view host,
                                    std::uint16_t port, std::chrono::milliseconds timeout);
  // One validated question: the first resolver that gives an answer other than bogus wins,
  // else the last bogus one. Over UDP, again over TCP when the answer is truncated.
  static VDNSSECAnswer Ask(const std::vector<VDNSServer>& resolvers, std::string_view name,
                           std::uint16_t type, std::chrono::milliseconds timeout);
  // Whether `name`'s records of `type` are secure, through the configured resolvers.
  static VDNSSECState SecureState(std::string_view name, std::uint16_t type);
};
