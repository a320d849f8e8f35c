#pragma once
// Small facts about relay hosts that the SMTP server and the delivery channels share.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/VIPAddress.h"

// The resolver's answer for a name that does not exist.
inline constexpr std::string_view tHostNameUnknown = "host name is unknown";

// Whether an MX lookup error only says that the name has no MX record (or no name at all):
// the name's own addresses are then asked for instead.
bool MeansNoMXRecord(std::string_view error);

// Which addresses of a relay delivery tries, in what order ("RelayAddressOrder"). Sending over
// IPv6 from an address without a matching PTR record gets mail refused by large providers, so
// IPv4 comes first unless the administrator says otherwise.
enum class VRelayAddressOrder { kIPv4First = 0, kIPv6First = 1, kIPv4Only = 2 };
inline constexpr std::array<const char*, 3> tRelayAddressOrders = {"IPv4 first", "IPv6 first",
                                                                   "IPv4 only"};
// One of tRelayAddressOrders, letter case ignored; nullopt for anything else.
std::optional<VRelayAddressOrder> ParseRelayAddressOrder(std::string_view text);
// The addresses of one relay in the order they are tried: the families in the order chosen,
// each in answer order; "IPv4 only" drops the IPv6 ones.
std::vector<VIPAddress> OrderRelayAddresses(const std::vector<VIPAddress>& addresses,
                                            VRelayAddressOrder order);

// "host" or "host:port": the name and the port (`defaultPort` when none is given). An address
// literal ("[192.0.2.1]", "[IPv6:2001:db8::1]") keeps its brackets and may have a port after
// them; a bare IPv6 address ("2001:db8::1", several colons) has no port. nullopt when the name
// is empty or the port is not a number from 1 to 65535.
std::optional<std::pair<std::string, std::uint16_t>> SplitHostAndPort(std::string_view text,
                                                                      std::uint16_t defaultPort);
