#pragma once
// Test helpers for the PROXY protocol reader: headers written byte by byte the way a balancer
// writes them, so the parser is checked against independently made input. Header-only; used
// by the unit tests and the fuzz target.

#include <arpa/inet.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "net/VSocketAddress.h"

inline constexpr std::string_view tTestProxyV2Signature{"\r\n\r\n\0\r\nQUIT\n", 12};

inline void TestProxyAppend16(std::string& out, std::uint32_t value) {
  out.push_back(static_cast<char>((value >> 8) & 0xFF));
  out.push_back(static_cast<char>(value & 0xFF));
}

// The 16 bytes of an address as version 2 carries it in the IPv6 family (an IPv4 address
// mapped, ::ffff:a.b.c.d), or its 4 bytes in the IPv4 family.
inline std::string TestProxyAddressBytes(const VIPAddress& address, bool ipv6Family) {
  const VIPAddress::Bytes& raw = address.bytes();
  if (!ipv6Family) {
    return std::string(reinterpret_cast<const char*>(raw.data()), 4);
  }
  if (address.isIPv6()) {
    return std::string(reinterpret_cast<const char*>(raw.data()), 16);
  }
  std::string mapped(10, '\0');
  mapped += "\xFF\xFF";
  mapped.append(reinterpret_cast<const char*>(raw.data()), 4);
  return mapped;
}

// A version 2 header: `verCmd` and `family` bytes as given, the address block of the two ends
// in that family (none for a family other than 0x11 and 0x21), then `tlvs`. The length field
// counts the addresses and the TLVs unless `length` overrides it.
inline std::string TestProxyV2(std::uint8_t verCmd, std::uint8_t family,
                               const VAddressAndPort& source, const VAddressAndPort& destination,
                               std::string_view tlvs = {}, int length = -1) {
  std::string block;
  if (family == 0x11 || family == 0x21) {
    const bool ipv6 = family == 0x21;
    block += TestProxyAddressBytes(source.address, ipv6);
    block += TestProxyAddressBytes(destination.address, ipv6);
    TestProxyAppend16(block, source.port);
    TestProxyAppend16(block, destination.port);
  }
  block += tlvs;
  std::string out(tTestProxyV2Signature);
  out.push_back(static_cast<char>(verCmd));
  out.push_back(static_cast<char>(family));
  TestProxyAppend16(out, length >= 0 ? static_cast<std::uint32_t>(length)
                                     : static_cast<std::uint32_t>(block.size()));
  return out + block;
}

// A version 1 line for two ends of one family, written with inet_ntop (as a balancer does,
// independently of VIPAddress's own formatting).
inline std::string TestProxyV1(const VAddressAndPort& source, const VAddressAndPort& destination) {
  const bool ipv6 = source.address.isIPv6();
  auto text = [ipv6](const VIPAddress& address) {
    char buffer[INET6_ADDRSTRLEN] = {};
    inet_ntop(ipv6 ? AF_INET6 : AF_INET, address.bytes().data(), buffer, sizeof(buffer));
    return std::string(buffer);
  };
  return std::string("PROXY ") + (ipv6 ? "TCP6 " : "TCP4 ") + text(source.address) + " " +
         text(destination.address) + " " + std::to_string(source.port) + " " +
         std::to_string(destination.port) + "\r\n";
}
