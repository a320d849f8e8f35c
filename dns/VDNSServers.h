#pragma once
// Where the resolver's name servers come from: the system resolver configuration (the text
// of resolv.conf) or the "DNSServers" list of the main settings. Pure functions on texts.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/VIPAddress.h"

class VSettingsValue;

// One name server: an IPv4 or IPv6 address and a UDP (and TCP) port.
struct VDNSServer {
  VIPAddress address;
  std::uint16_t port = 53;
  bool operator==(const VDNSServer&) const = default;
};

inline constexpr std::size_t kDNSServersMax = 5;
inline constexpr std::uint16_t kDNSPort = 53;
inline constexpr std::uint32_t kLoopbackAddress = 0x7F000001;  // 127.0.0.1

// The "nameserver" lines of a resolv.conf text that name an IPv4 or IPv6 address, in order, at
// most kDNSServersMax, all on port 53. Comments ("#" or ";" to the end of the line), other
// keywords and addresses with a zone ("fe80::1%eth0", which this resolver cannot reach) are
// skipped. Empty when the text names none.
std::vector<VDNSServer> ParseResolvConf(std::string_view text);

// "a.b.c.d", "a.b.c.d:port", an IPv6 address ("2001:db8::1"), or one in brackets with a port
// ("[2001:db8::1]:5353"); port 1 to 65535, 53 when none is given. None for anything else.
std::optional<VDNSServer> ParseDNSServer(std::string_view text);
// The address for port 53, else "a.b.c.d:port" or "[2001:db8::1]:port": what ParseDNSServer
// reads back.
std::string DNSServerToString(const VDNSServer& server);

// The texts of a list of servers in the settings ("DNSServers", "DNSSECValidatingResolvers"):
// an array of texts, or one text listing them separated by commas or blanks. None when the
// value is of another kind.
std::optional<std::vector<std::string>> DNSServerTexts(const VSettingsValue& value);

// The servers to use: `configured` when it names any, else `system`, else 127.0.0.1:53; at
// most kDNSServersMax in either case.
std::vector<VDNSServer> ChooseDNSServers(const std::vector<VDNSServer>& configured,
                                         const std::vector<VDNSServer>& system);
