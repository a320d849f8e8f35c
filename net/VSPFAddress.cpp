/*
 * Parses IPv4 and IPv6 text into a byte array with a family flag, folds IPv4-mapped IPv6 addresses
 * to IPv4, and matches addresses against CIDR prefixes. It renders an address as inet_ntop text,
 * as dotted labels (hex nibbles for IPv6), and as the reverse-DNS name made by reversing those
 * labels.
 */
#include "net/VSPFAddress.h"

#include <arpa/inet.h>

#include <cstring>

namespace {

constexpr std::array<std::uint8_t, 12> kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

const char kHexDigits[] = "0123456789abcdef";

}  // namespace

std::optional<VSPFAddress> VSPFAddress::ParseIPv4(std::string_view text) {
  if (text.size() > 15) {
    return std::nullopt;
  }
  // inet_pton refuses leading zeros ("01.2.3.4"), as the record grammar does.
  std::string copy(text);
  VSPFAddress address;
  if (inet_pton(AF_INET, copy.c_str(), address.bytes_.data()) != 1) {
    return std::nullopt;
  }
  return address;
}

std::optional<VSPFAddress> VSPFAddress::ParseIPv6(std::string_view text) {
  // 45 bytes holds the longest IPv6 text, a full form that ends in an IPv4 tail.
  if (text.size() > 45) {
    return std::nullopt;
  }
  std::string copy(text);
  VSPFAddress address;
  if (inet_pton(AF_INET6, copy.c_str(), address.bytes_.data()) != 1) {
    return std::nullopt;
  }
  address.ipv6_ = true;
  return address;
}

std::optional<VSPFAddress> VSPFAddress::Parse(std::string_view text) {
  if (text.find(':') == std::string_view::npos) {
    return ParseIPv4(text);
  }
  std::optional<VSPFAddress> address = ParseIPv6(text);
  if (address && std::memcmp(address->bytes_.data(), kMappedPrefix.data(), 12) == 0) {
    std::memmove(address->bytes_.data(), address->bytes_.data() + 12, 4);
    std::memset(address->bytes_.data() + 4, 0, 12);
    address->ipv6_ = false;
  }
  return address;
}

bool VSPFAddress::isIn(const VSPFAddress& network, int prefixLength) const {
  // The families must agree and the prefix must lie in 0..32 or 0..128. For /20, 2 whole bytes are
  // compared, then the third byte under the mask 0xf0.
  if (ipv6_ != network.ipv6_ || prefixLength < 0 || prefixLength > (ipv6_ ? 128 : 32)) {
    return false;
  }
  int whole = prefixLength / 8;
  if (std::memcmp(bytes_.data(), network.bytes_.data(), static_cast<std::size_t>(whole)) != 0) {
    return false;
  }
  int rest = prefixLength % 8;
  if (rest == 0) {
    return true;
  }
  auto mask = static_cast<std::uint8_t>(0xff << (8 - rest));
  return (bytes_[static_cast<std::size_t>(whole)] & mask) ==
         (network.bytes_[static_cast<std::size_t>(whole)] & mask);
}

std::string VSPFAddress::readable() const {
  char text[INET6_ADDRSTRLEN] = {};
  inet_ntop(ipv6_ ? AF_INET6 : AF_INET, bytes_.data(), text, sizeof text);
  return text;
}

std::string VSPFAddress::dotted() const {
  if (!ipv6_) {
    return readable();
  }
  std::string text;
  for (std::uint8_t byte : bytes_) {
    // Each byte gives two labels, high nibble first; pop_back drops the final dot.
    text += kHexDigits[byte >> 4];
    text += '.';
    text += kHexDigits[byte & 0x0f];
    text += '.';
  }
  text.pop_back();
  return text;
}

std::string VSPFAddress::reverseName() const {
  std::string forward = dotted();
  std::string reversed;
  std::size_t end = forward.size();
  while (end > 0) {
    std::size_t dot = forward.rfind('.', end - 1);
    std::size_t begin = dot == std::string::npos ? 0 : dot + 1;
    reversed += forward.substr(begin, end - begin);
    reversed += '.';
    end = dot == std::string::npos ? 0 : dot;
  }
  return reversed + (ipv6_ ? "ip6.arpa" : "in-addr.arpa");
}
