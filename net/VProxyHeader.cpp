/*
 * Reads a PROXY protocol header, version 1 (a text line) or version 2 (binary), from the first
 * bytes of a connection and says whether it is complete, incomplete or malformed, how many bytes
 * it takes, and the client and destination it names. Parse picks the version by the first byte and
 * hands the bytes to ParseVersion1 or ParseVersion2. Both compare only as much of the signature as
 * has arrived, so a short buffer that could still grow into a valid header yields NeedMore rather
 * than Malformed. A caller can therefore call Parse again on the same, longer buffer until the
 * answer is final.
 */
#include "net/VProxyHeader.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>

namespace {

using Result = VProxyHeader::Result;

constexpr std::string_view tVersion1Start = "PROXY ";
// The length 12 is given explicitly because the signature contains a NUL byte; a string_view built
// from the literal alone would stop at it.
constexpr std::string_view tVersion2Signature{"\r\n\r\n\0\r\nQUIT\n", 12};

// Version 2 commands, families and protocols.
constexpr int kCommandLocal = 0x0;
constexpr int kCommandProxy = 0x1;
constexpr int kFamilyLast = 0x3;    // AF_UNSPEC, AF_INET, AF_INET6, AF_UNIX
constexpr int kProtocolLast = 0x2;  // UNSPEC, STREAM, DGRAM
constexpr std::uint8_t kTCPOverIPv4 = 0x11;
constexpr std::uint8_t kTCPOverIPv6 = 0x21;
// Two addresses, then two 16-bit ports: 12 bytes for IPv4 and 36 for IPv6.
constexpr std::size_t kIPv4AddressBlock = 2 * 4 + 2 * 2;
constexpr std::size_t kIPv6AddressBlock = 2 * 16 + 2 * 2;
constexpr std::size_t kTLVHead = 3;  // type, then a 16-bit length

VProxyHeader Malformed(int version, std::string reason) {
  VProxyHeader header;
  header.result = Result::kMalformed;
  header.version = version;
  header.reason = std::move(reason);
  return header;
}

// Only the version is set; result and length keep the values a default VProxyHeader has.
VProxyHeader NeedMore(int version) {
  VProxyHeader header;
  header.version = version;
  return header;
}

// A proxied connection names the client it came from; the unspecified address (0.0.0.0, ::)
// is no host's, and would pass for "no client at all" further on. A proxy's own connection
// says so with LOCAL (v2) or UNKNOWN (v1) instead.
constexpr const char* tUnspecifiedSource =
    "the source address is unspecified (0.0.0.0 or ::); a proxy's own connection is LOCAL or "
    "UNKNOWN";

VProxyHeader Complete(int version, Result result, std::size_t length) {
  VProxyHeader header;
  header.result = result;
  header.version = version;
  header.length = length;
  return header;
}

std::uint8_t Byte(std::string_view bytes, std::size_t at) {
  return static_cast<std::uint8_t>(bytes[at]);
}

// Big-endian: the bytes 0x01 0xBB give 443.
std::uint16_t Read16(std::string_view bytes, std::size_t at) {
  return static_cast<std::uint16_t>(Byte(bytes, at) << 8 | Byte(bytes, at + 1));
}

// ---- Version 1 ------------------------------------------------------------------------------

// A decimal port: "0" or digits without a leading zero, at most 65535.
std::optional<std::uint16_t> ParsePort(std::string_view text) {
  // At most five digits, so the sum below cannot overflow 32 bits. "08" fails here; "65536" passes
  // this test and fails the range check.
  if (text.empty() || text.size() > 5 || (text[0] == '0' && text.size() > 1)) {
    return std::nullopt;
  }
  std::uint32_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (value > 0xFFFF) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

// An address in the form of the line's family: dotted IPv4 (no leading zeros) for TCP4, the
// colon form for TCP6.
std::optional<VIPAddress> ParseFamilyAddress(std::string_view text, bool ipv6) {
  // The presence of a colon must match the family, so IPv6 text on a TCP4 line and IPv4 text on a
  // TCP6 line are refused before parsing.
  if ((text.find(':') != std::string_view::npos) != ipv6) {
    return std::nullopt;
  }
  return VIPAddress::Parse(text);
}

// The fields of the line between "PROXY " and CR LF, split at single spaces; an empty field
// (two spaces, a space at either end) is refused by the caller.
std::optional<std::string_view> NextField(std::string_view& rest) {
  if (rest.empty()) {
    return std::nullopt;
  }
  // With no space left the whole rest is the last field. A single trailing space is dropped
  // without trace, which is why the line parser also checks the last character.
  const std::size_t space = rest.find(' ');
  const std::string_view field = rest.substr(0, space);
  rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
  if (field.empty()) {
    return std::nullopt;
  }
  return field;
}

VProxyHeader ParseVersion1Line(std::string_view fields, std::size_t length) {
  std::string_view rest = fields;
  const std::optional<std::string_view> protocol = NextField(rest);
  if (!protocol) {
    return Malformed(1, "no protocol after PROXY");
  }
  // Only the protocol field is read for UNKNOWN, so trailing text, spaces included, is accepted.
  if (*protocol == "UNKNOWN") {
    // The sender may leave out the rest of the line or fill it; either way it is ignored.
    return Complete(1, Result::kLocal, length);
  }
  const bool ipv6 = *protocol == "TCP6";
  if (!ipv6 && *protocol != "TCP4") {
    return Malformed(1, "protocol is neither TCP4, TCP6 nor UNKNOWN");
  }
  std::string_view texts[4];
  for (std::string_view& text : texts) {
    const std::optional<std::string_view> field = NextField(rest);
    if (!field) {
      return Malformed(1, "a field is missing or not separated by exactly one space");
    }
    text = *field;
  }
  // "TCP4 a b 1 2 " splits into four fields with nothing left over; only the final space shows the
  // extra text.
  if (!rest.empty() || fields.back() == ' ') {
    return Malformed(1, "text after the destination port");
  }
  const std::optional<VIPAddress> source = ParseFamilyAddress(texts[0], ipv6);
  const std::optional<VIPAddress> destination = ParseFamilyAddress(texts[1], ipv6);
  if (!source || !destination) {
    return Malformed(1, ipv6 ? "an address is not an IPv6 address" : "an address is not IPv4");
  }
  const std::optional<std::uint16_t> sourcePort = ParsePort(texts[2]);
  const std::optional<std::uint16_t> destinationPort = ParsePort(texts[3]);
  if (!sourcePort || !destinationPort) {
    return Malformed(1, "a port is not a number from 0 to 65535 without leading zeros");
  }
  // Checked after all syntax checks, so a line with several faults reports the syntax fault.
  if (source->isUnspecified()) {
    return Malformed(1, tUnspecifiedSource);
  }
  VProxyHeader header = Complete(1, Result::kProxied, length);
  header.source = {*source, *sourcePort};
  header.destination = {*destination, *destinationPort};
  return header;
}

VProxyHeader ParseVersion1(std::string_view bytes) {
  // "PRO" matches the first three bytes and goes on to NeedMore; "PRX" is refused at once.
  const std::size_t start = std::min(bytes.size(), tVersion1Start.size());
  if (bytes.substr(0, start) != tVersion1Start.substr(0, start)) {
    return Malformed(1, "no PROXY protocol header");
  }
  // Only the first kVersion1Max bytes are searched, so bytes after the header, such as the
  // client's own data, cannot stretch the line. find_first_of stops at whichever of CR or LF comes
  // first.
  const std::string_view window = bytes.substr(0, VProxyHeader::kVersion1Max);
  const std::size_t end = window.find_first_of("\r\n");
  if (end == std::string_view::npos) {
    if (window.size() >= VProxyHeader::kVersion1Max) {
      return Malformed(1, "no CR LF within 107 bytes");
    }
    return NeedMore(1);
  }
  if (window[end] == '\n') {
    return Malformed(1, "a line feed without a carriage return");
  }
  // A CR as the last byte seen may still be followed by its LF, unless the window is already full.
  if (end + 1 == window.size()) {
    return window.size() >= VProxyHeader::kVersion1Max ? Malformed(1, "no CR LF within 107 bytes")
                                                       : NeedMore(1);
  }
  if (window[end + 1] != '\n') {
    return Malformed(1, "a carriage return without a line feed");
  }
  if (end < tVersion1Start.size()) {
    return Malformed(1, "no protocol after PROXY");
  }
  // The length counts the CR LF, so the caller's data starts right after it.
  return ParseVersion1Line(bytes.substr(tVersion1Start.size(), end - tVersion1Start.size()),
                           end + 2);
}

// ---- Version 2 ------------------------------------------------------------------------------

// The TLVs after the addresses: each must end inside the header, and together they fill it.
bool TLVsFill(std::string_view tlvs) {
  // Example: type, length 0x0002, two value bytes: the header and value are consumed and the loop
  // ends true. A length of 0x0005 with two bytes left returns false.
  while (!tlvs.empty()) {
    if (tlvs.size() < kTLVHead) {
      return false;
    }
    const std::size_t valueLength = Read16(tlvs, 1);
    // The size was checked against kTLVHead first, so this subtraction does not wrap.
    if (tlvs.size() - kTLVHead < valueLength) {
      return false;
    }
    tlvs.remove_prefix(kTLVHead + valueLength);
  }
  return true;
}

// Layout: source address, destination address, source port, destination port. For IPv4 the
// destination starts at 4 and the ports at 8 and 10; for IPv6 at 16, 32 and 34.
VAddressAndPort ReadEnd(std::string_view block, bool ipv6, bool destination) {
  const std::size_t addressSize = ipv6 ? 16 : 4;
  const std::size_t at = destination ? addressSize : 0;
  const std::size_t portAt = 2 * addressSize + (destination ? 2 : 0);
  VAddressAndPort end;
  if (ipv6) {
    VIPAddress::Bytes raw{};
    for (std::size_t i = 0; i < 16; ++i) {
      raw[i] = Byte(block, at + i);
    }
    end.address = VIPAddress::FromIPv6(raw);
  } else {
    end.address = VIPAddress::FromIPv4(static_cast<std::uint32_t>(Read16(block, at)) << 16 |
                                       Read16(block, at + 2));
  }
  end.port = Read16(block, portAt);
  return end;
}

VProxyHeader ParseVersion2(std::string_view bytes) {
  // As in version 1, a partial signature that matches so far is not yet an error.
  const std::size_t start = std::min(bytes.size(), tVersion2Signature.size());
  if (bytes.substr(0, start) != tVersion2Signature.substr(0, start)) {
    return Malformed(2, "no PROXY protocol header (bad version 2 signature)");
  }
  // The version and command byte is checked as soon as it arrives, so a bad header is refused
  // before its length is known.
  if (bytes.size() > 12) {
    if (Byte(bytes, 12) >> 4 != 2) {
      return Malformed(2, "version 2 signature with another version");
    }
    const int command = Byte(bytes, 12) & 0x0F;
    if (command != kCommandLocal && command != kCommandProxy) {
      return Malformed(2, "unknown command");
    }
  }
  // High nibble is the address family, low nibble the transport protocol; each must be within the
  // known range.
  if (bytes.size() > 13 &&
      ((Byte(bytes, 13) >> 4) > kFamilyLast || (Byte(bytes, 13) & 0x0F) > kProtocolLast)) {
    return Malformed(2, "unknown address family or protocol");
  }
  if (bytes.size() < VProxyHeader::kVersion2Fixed) {
    return NeedMore(2);
  }
  // The 16-bit length field counts only the bytes after the fixed part.
  const std::size_t length = VProxyHeader::kVersion2Fixed + Read16(bytes, 14);
  if (length > VProxyHeader::kVersion2Max) {
    return Malformed(2, "header longer than 2048 bytes");
  }
  if (bytes.size() < length) {
    return NeedMore(2);
  }
  // LOCAL is decided only once the whole header is present, so its length still covers any
  // addresses and TLVs, and the caller skips them.
  if ((Byte(bytes, 12) & 0x0F) == kCommandLocal) {
    // The proxy's own connection (a health check): its family and addresses are ignored.
    return Complete(2, Result::kLocal, length);
  }
  const std::uint8_t family = Byte(bytes, 13);
  // Both nibbles together: 0x11 is STREAM over AF_INET, 0x21 STREAM over AF_INET6; UDP and Unix
  // sockets are refused.
  if (family != kTCPOverIPv4 && family != kTCPOverIPv6) {
    return Malformed(2, "PROXY command for other than TCP over IPv4 or IPv6");
  }
  const bool ipv6 = family == kTCPOverIPv6;
  const std::size_t addresses = ipv6 ? kIPv6AddressBlock : kIPv4AddressBlock;
  const std::string_view block =
      bytes.substr(VProxyHeader::kVersion2Fixed, length - VProxyHeader::kVersion2Fixed);
  if (block.size() < addresses) {
    return Malformed(2, "length too short for the addresses");
  }
  if (!TLVsFill(block.substr(addresses))) {
    return Malformed(2, "extensions after the addresses do not fill the length");
  }
  VProxyHeader header = Complete(2, Result::kProxied, length);
  header.source = ReadEnd(block, ipv6, false);
  header.destination = ReadEnd(block, ipv6, true);
  // Checked after both ends are read, because the address is known only from the block.
  if (header.source.address.isUnspecified()) {
    return Malformed(2, tUnspecifiedSource);
  }
  return header;
}

}  // namespace

VProxyHeader VProxyHeader::Parse(std::string_view bytes) {
  if (bytes.empty()) {
    return NeedMore(0);
  }
  // Version 2 begins with CR, version 1 with "P"; anything else is neither.
  if (bytes[0] == '\r') {
    return ParseVersion2(bytes);
  }
  if (bytes[0] == 'P') {
    return ParseVersion1(bytes);
  }
  return Malformed(0, "no PROXY protocol header");
}
