/*
 * Holds one IPv4 or IPv6 address as 16 bytes plus a family flag. An IPv4 address fills only the
 * first four bytes and leaves the rest zero, so the defaulted comparison and the hash treat equal
 * addresses alike whichever way they were built. Parse sends every text that contains a colon
 * through FromIPv6, which folds IPv4-mapped addresses into IPv4. Text comes from inet_ntop, while
 * the reversed and nibble forms are built by hand from the bytes. VIPNetwork pairs a parsed
 * address with a checked prefix length.
 */
#include "core/VIPAddress.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

namespace {

// The first 12 bytes of an IPv4-mapped IPv6 address, ::ffff:0:0/96.
constexpr std::array<std::uint8_t, 12> kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
const char kHexDigits[] = "0123456789abcdef";

}  // namespace

VIPAddress VIPAddress::FromIPv4(std::uint32_t address) {
  VIPAddress result;
  for (int i = 0; i < 4; ++i) {
    // 0xC0000201 shifted by 24, 16, 8 and 0 gives the bytes 192, 0, 2, 1.
    result.bytes_[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(address >> (24 - 8 * i));
  }
  return result;
}

VIPAddress VIPAddress::FromIPv6(const Bytes& bytes) {
  VIPAddress result;
  if (std::memcmp(bytes.data(), kMappedPrefix.data(), kMappedPrefix.size()) == 0) {
    std::memcpy(result.bytes_.data(), bytes.data() + 12, 4);
    return result;
  }
  result.bytes_ = bytes;
  result.ipv6_ = true;
  return result;
}

VIPAddress VIPAddress::AnyIPv6() {
  VIPAddress result;
  result.ipv6_ = true;
  return result;
}

VIPAddress VIPAddress::LoopbackIPv6() {
  VIPAddress result = AnyIPv6();
  result.bytes_[15] = 1;
  return result;
}

std::optional<VIPAddress> VIPAddress::Parse(std::string_view text) {
  // inet_pton reads up to a NUL: one inside the text would hide what follows it.
  if (text.empty() || text.size() > 45 || text.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  // A string_view need not end in a NUL, and inet_pton needs a C string.
  std::string copy(text);
  Bytes bytes{};
  if (copy.find(':') == std::string::npos) {
    // inet_pton refuses leading zeros ("01.2.3.4"), which some readers take as octal.
    if (inet_pton(AF_INET, copy.c_str(), bytes.data()) != 1) {
      return std::nullopt;
    }
    VIPAddress result;
    result.bytes_ = bytes;
    return result;
  }
  if (inet_pton(AF_INET6, copy.c_str(), bytes.data()) != 1) {
    return std::nullopt;
  }
  return FromIPv6(bytes);
}

std::uint32_t VIPAddress::ipv4() const {
  if (ipv6_) {
    return 0;
  }
  return static_cast<std::uint32_t>(bytes_[0]) << 24 | static_cast<std::uint32_t>(bytes_[1]) << 16 |
         static_cast<std::uint32_t>(bytes_[2]) << 8 | bytes_[3];
}

bool VIPAddress::isUnspecified() const {
  return *this == (ipv6_ ? AnyIPv6() : VIPAddress());
}

bool VIPAddress::isLoopback() const {
  return ipv6_ ? *this == LoopbackIPv6() : bytes_[0] == 127;
}

bool VIPAddress::isIn(const VIPAddress& network, int prefixLength) const {
  if (ipv6_ != network.ipv6_ || prefixLength < 0 || prefixLength > bitCount()) {
    return false;
  }
  return prefix(prefixLength).bytes_ == network.prefix(prefixLength).bytes_;
}

VIPAddress VIPAddress::prefix(int prefixLength) const {
  VIPAddress result = *this;
  // All 16 bytes are walked. For prefix 20, bytes 0 and 1 are kept, byte 2 keeps its top 4 bits
  // (0xf0), and bytes 3 to 15 are cleared. A negative length clears every byte.
  for (int bit = 0; bit < 128; bit += 8) {
    auto& byte = result.bytes_[static_cast<std::size_t>(bit / 8)];
    int kept = prefixLength - bit;
    if (kept <= 0) {
      byte = 0;
    } else if (kept < 8) {
      // The shift is done in int, and the cast keeps its low 8 bits.
      byte &= static_cast<std::uint8_t>(0xff << (8 - kept));
    }
  }
  return result;
}

std::string VIPAddress::text() const {
  // glibc's inet_ntop writes the RFC 5952 form: lower case, the longest run of two or more
  // zero fields shortened to "::", the first such run on a tie.
  char buffer[INET6_ADDRSTRLEN] = {};
  // The buffer is zeroed, so it reads as empty if nothing is written. The IPv6 size also fits
  // IPv4.
  inet_ntop(ipv6_ ? AF_INET6 : AF_INET, bytes_.data(), buffer, sizeof buffer);
  return buffer;
}

std::string VIPAddress::literal() const {
  return ipv6_ ? "[IPv6:" + text() + "]" : "[" + text() + "]";
}

std::string VIPAddress::withPort(std::uint16_t port) const {
  std::string host = ipv6_ ? "[" + text() + "]" : text();
  return host + ":" + std::to_string(port);
}

std::string VIPAddress::reversedLabels() const {
  std::string labels;
  if (!ipv6_) {
    for (int i = 3; i >= 0; --i) {
      labels += std::to_string(bytes_[static_cast<std::size_t>(i)]);
      labels += i > 0 ? "." : "";
    }
    return labels;
  }
  // Bytes run from last to first, low nibble before high, so 2001:db8::1 ends "...1.0.0.2".
  for (int i = 15; i >= 0; --i) {
    std::uint8_t byte = bytes_[static_cast<std::size_t>(i)];
    labels += kHexDigits[byte & 0x0f];
    labels += '.';
    labels += kHexDigits[byte >> 4];
    labels += i > 0 ? "." : "";
  }
  return labels;
}

std::string VIPAddress::reverseName() const {
  return reversedLabels() + (ipv6_ ? ".ip6.arpa" : ".in-addr.arpa");
}

std::size_t VIPAddress::Hash::operator()(const VIPAddress& address) const {
  // The non-zero seed separates IPv6 from IPv4 addresses with the same bytes, such as :: and
  // 0.0.0.0.
  std::size_t hash = address.ipv6_ ? 0x9e3779b97f4a7c15ULL : 0;
  for (std::uint8_t byte : address.bytes_) {
    hash = hash * 131 + byte;
  }
  return hash;
}

std::optional<VIPNetwork> VIPNetwork::Parse(std::string_view text) {
  std::size_t slash = text.find('/');
  // With no slash, substr(0, npos) takes the whole text, and the prefix defaults to the full
  // length.
  std::optional<VIPAddress> address = VIPAddress::Parse(text.substr(0, slash));
  if (!address) {
    return std::nullopt;
  }
  VIPNetwork network{*address, address->bitCount()};
  if (slash != std::string_view::npos) {
    std::string_view digits = text.substr(slash + 1);
    int length = -1;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), length);
    if (digits.empty() || digits.size() > 3 || error != std::errc() ||
        end != digits.data() + digits.size() || length < 0 || length > address->bitCount()) {
      return std::nullopt;
    }
    network.prefixLength = length;
  }
  return network;
}

std::string VIPNetwork::text() const {
  if (prefixLength == address.bitCount()) {
    return address.text();
  }
  return address.text() + "/" + std::to_string(prefixLength);
}

std::string VIPAddress::dottedNibbles() const {
  if (!ipv6_) {
    return text();
  }
  std::string nibbles;
  for (std::uint8_t byte : bytes_) {
    nibbles += kHexDigits[byte >> 4];
    nibbles += '.';
    nibbles += kHexDigits[byte & 0x0f];
    nibbles += '.';
  }
  nibbles.pop_back();
  return nibbles;
}
