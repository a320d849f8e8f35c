#pragma once
// One client or server address, IPv4 or IPv6, as a value. IPv4 keeps its own family all the
// way through (an IPv4-mapped IPv6 address, ::ffff:192.0.2.1, is the IPv4 address it carries,
// since the peer really is an IPv4 host), so IPv4 texts in stored files read and write exactly
// as they always have. IPv6 is written in the RFC 5952 form ("2001:db8::1"). Pure: no sockets.

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

class VIPAddress {
 public:
  using Bytes = std::array<std::uint8_t, 16>;

  VIPAddress() = default;                             // 0.0.0.0
  static VIPAddress FromIPv4(std::uint32_t address);  // host order, first octet most significant
  static VIPAddress FromIPv6(const Bytes& bytes);     // network order; a mapped IPv4 turns IPv4
  static VIPAddress AnyIPv6();                        // "::"
  static VIPAddress LoopbackIPv6();                   // "::1"

  // A dotted IPv4 ("192.0.2.1", no leading zeros) or a textual IPv6 address, nothing else
  // (no brackets, no zone, no blanks).
  static std::optional<VIPAddress> Parse(std::string_view text);

  bool isIPv6() const { return ipv6_; }
  bool isIPv4() const { return !ipv6_; }
  std::uint32_t ipv4() const;                    // host order; 0 for an IPv6 address
  const Bytes& bytes() const { return bytes_; }  // IPv4 in the first four, network order
  int bitCount() const { return ipv6_ ? 128 : 32; }

  bool isUnspecified() const;  // 0.0.0.0 or ::
  bool isLoopback() const;     // 127.0.0.0/8 or ::1
  // Whether this address lies in `network`/`prefixLength` of the same family.
  bool isIn(const VIPAddress& network, int prefixLength) const;
  // The address with every bit after the first `prefixLength` cleared.
  VIPAddress prefix(int prefixLength) const;
  // What per-address limits count by: an IPv4 address itself, an IPv6 address's /64, since
  // one IPv6 host or site is handed a whole /64.
  VIPAddress limitGroup() const { return ipv6_ ? prefix(64) : *this; }

  std::string text() const;     // "192.0.2.1" or "2001:db8::1"
  std::string literal() const;  // a mail address literal: "[192.0.2.1]" or "[IPv6:2001:db8::1]"
  std::string withPort(std::uint16_t port) const;  // "192.0.2.1:25" or "[2001:db8::1]:25"
  // The name its PTR records live under, and the name a DNS block list is asked about
  // (RFC 5782: reversed octets, or for IPv6 the 32 reversed nibbles), without the zone.
  std::string reversedLabels() const;  // "1.2.0.192" or "1.0.0.0....8.b.d.0.1.0.0.2"
  std::string reverseName() const;     // reversedLabels() + ".in-addr.arpa" / ".ip6.arpa"

  auto operator<=>(const VIPAddress&) const = default;

  struct Hash {
    std::size_t operator()(const VIPAddress& address) const;
  };

  // The text of an IPv4 address, or an IPv6 address's 32 nibbles in order, dot-separated
  // ("2.0.0.1.0.d.b.8.0.0.0.0...."): what SPF's %{i} macro stands for (RFC 7208 7.3).
  std::string dottedNibbles() const;
  // A mail address literal ("[192.0.2.1]", "[IPv6:2001:db8::1]") read strictly by the
  // address-literal grammar of RFC 5321 4.1.3: the IPv6 tag as written there (letter case
  // aside), an address of the tag's family, nothing around it. A General-address-literal with
  // another tag, a bad address or a missing bracket gives nothing.
  static std::optional<VIPAddress> ParseLiteral(std::string_view literal);

 private:
  Bytes bytes_{};
  bool ipv6_ = false;
};

// A network: an address and a prefix length ("10.0.0.0/8", "2001:db8::/32"). A bare address is
// the network of that address alone.
struct VIPNetwork {
  VIPAddress address;
  int prefixLength = 32;

  static std::optional<VIPNetwork> Parse(std::string_view text);
  bool contains(const VIPAddress& candidate) const { return candidate.isIn(address, prefixLength); }
  std::string text() const;  // "10.0.0.0/8"; a single address without "/32" or "/128"
};
