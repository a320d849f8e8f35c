/*
 * Helpers for relay delivery: spotting resolver errors that mean a name has no MX record,
 * splitting a "host[:port]" setting into a name and a port, and turning the address-order setting
 * into an enum that filters and orders a relay's resolved addresses by family.
 */
#include "smtp/VSMTPRelays.h"

#include "auth/VIPLists.h"
#include "core/VUtilities_Text.h"

bool MeansNoMXRecord(std::string_view error) {
  return error == tHostNameUnknown || error == "no DNS MX-data returned" ||
         error == "no MX data in DNS response";
}

std::optional<std::pair<std::string, std::uint16_t>> SplitHostAndPort(std::string_view text,
                                                                      std::uint16_t defaultPort) {
  const std::size_t colon = text.rfind(':');
  // "[a.b.c.d]" keeps its brackets; only a colon after them separates a port. Without
  // brackets, more than one colon makes an IPv6 address.
  const bool bareIPv6 = !text.empty() && text.find(':') != colon && text.front() != '[';
  if (colon == std::string_view::npos || bareIPv6 ||
      text.find(']', colon) != std::string_view::npos) {
    if (text.empty())
      return std::nullopt;
    return std::make_pair(std::string(text), defaultPort);
  }
  const std::string_view name = text.substr(0, colon);
  const std::string_view digits = text.substr(colon + 1);
  // At most five digits keeps the sum below 100000, so the 32-bit accumulator cannot overflow
  // before the range check.
  if (name.empty() || digits.empty() || digits.size() > 5)
    return std::nullopt;
  std::uint32_t port = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9')
      return std::nullopt;
    port = port * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (port == 0 || port > 65535)
    return std::nullopt;
  return std::make_pair(std::string(name), static_cast<std::uint16_t>(port));
}

std::optional<VRelayAddressOrder> ParseRelayAddressOrder(std::string_view text) {
  for (std::size_t i = 0; i < tRelayAddressOrders.size(); ++i) {
    // The position in the text table is the enum value, so the table and the enum must list the
    // orders in the same sequence.
    if (EqualStringsNoCase(text, tRelayAddressOrders[i])) {
      return static_cast<VRelayAddressOrder>(i);
    }
  }
  return std::nullopt;
}

std::vector<VIPAddress> OrderRelayAddresses(const std::vector<VIPAddress>& addresses,
                                            VRelayAddressOrder order) {
  const bool ipv6First = order == VRelayAddressOrder::kIPv6First;
  std::vector<VIPAddress> ordered;
  // Two passes, one per family, each keeping answer order: with kIPv6First, [v6a, v4a, v6b]
  // becomes [v6a, v6b, v4a]. kIPv4Only starts with IPv4 and skips the IPv6 pass; empty input gives
  // an empty result.
  for (const bool ipv6 : {ipv6First, !ipv6First}) {
    if (ipv6 && order == VRelayAddressOrder::kIPv4Only) {
      continue;
    }
    for (const VIPAddress& address : addresses) {
      if (address.isIPv6() == ipv6) {
        ordered.push_back(address);
      }
    }
  }
  return ordered;
}
