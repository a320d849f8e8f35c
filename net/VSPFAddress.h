#pragma once
// The client address an SPF check is about, and the networks its ip4/ip6 terms name: IPv4 and
// IPv6 alike, whatever the server itself listens on. An IPv4-mapped IPv6 address
// (::ffff:192.0.2.1) is the IPv4 address it carries, as the client really is an IPv4 host.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

class VSPFAddress {
 public:
  // A dotted IPv4 or a textual IPv6 address; nothing when it is neither.
  static std::optional<VSPFAddress> Parse(std::string_view text);
  static std::optional<VSPFAddress> ParseIPv4(std::string_view text);
  static std::optional<VSPFAddress> ParseIPv6(std::string_view text);

  bool isIPv6() const { return ipv6_; }
  // Whether this address lies in the network `network`/`prefixLength` of the same family.
  bool isIn(const VSPFAddress& network, int prefixLength) const;

  // "192.0.2.1" or the shortest IPv6 form ("2001:db8::1"): the %{c} macro.
  std::string readable() const;
  // "192.0.2.1" or 32 dot-separated hex nibbles ("2.0.0.1.0.d.b.8...."): the %{i} macro.
  std::string dotted() const;
  // The name its PTR records are under: "1.2.0.192.in-addr.arpa" or the nibbles under ip6.arpa.
  std::string reverseName() const;

 private:
  std::array<std::uint8_t, 16> bytes_{};  // an IPv4 address in the first four
  bool ipv6_ = false;
};
