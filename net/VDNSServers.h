#pragma once
// Where the resolver's name servers come from: the system resolver configuration (the text
// of resolv.conf) or the "DNSServers" list of the main settings. Pure functions on texts.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// One name server: an IPv4 address (host order) and a UDP port.
struct VDNSServer {
  std::uint32_t address = 0;
  std::uint16_t port = 53;
  bool operator==(const VDNSServer&) const = default;
};

inline constexpr std::size_t kDNSServersMax = 5;
inline constexpr std::uint16_t kDNSPort = 53;
inline constexpr std::uint32_t kLoopbackAddress = 0x7F000001;  // 127.0.0.1

// The IPv4 "nameserver" lines of a resolv.conf text, in order, at most kDNSServersMax, all on
// port 53. Comments ("#" or ";" to the end of the line), other keywords and IPv6 addresses
// are skipped. Empty when the text names none.
std::vector<VDNSServer> ParseResolvConf(std::string_view text);

// "a.b.c.d" or "a.b.c.d:port" (port 1 to 65535); none when the text is neither.
std::optional<VDNSServer> ParseDNSServer(std::string_view text);
// "a.b.c.d" for port 53, else "a.b.c.d:port": what ParseDNSServer reads back.
std::string DNSServerToString(const VDNSServer& server);

// The servers to use: `configured` when it names any, else `system`, else 127.0.0.1:53; at
// most kDNSServersMax in either case.
std::vector<VDNSServer> ChooseDNSServers(const std::vector<VDNSServer>& configured,
                                         const std::vector<VDNSServer>& system);
