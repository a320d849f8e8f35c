// The PROXY protocol header reader, which decides the client address a whole session trusts.
//
// Any bytes: nothing is accepted that does not match the protocol. An accepted header takes
// at most the bytes given; written again from what was read it gives back the bytes taken
// (version 1 exactly, an IPv6 address compared by value through inet_pton; version 2 its
// fixed part and addresses, and the TLVs after them fill the length exactly). A header
// cut short is never refused nor accepted, only waited for.
//
// Well-formed: a header written by the test helpers from fuzzed ends reads back as those ends,
// unless its source is the unspecified address, which no proxied client has: refused.
//
// Input: one byte choosing the test, then the bytes (any bytes) or the ends (well-formed).

#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/VFuzzCheck.h"
#include "net/VProxyHeader.h"
#include "net/VProxyHeaderTestSupport.h"

namespace {

using Result = VProxyHeader::Result;

std::uint16_t Read16(std::string_view bytes, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<std::uint8_t>(bytes[at]) << 8 |
                                    static_cast<std::uint8_t>(bytes[at + 1]));
}

// The 16 bytes of an address as inet_pton reads an IPv6 text, for a parsed address that may
// have turned IPv4 (a mapped address).
VIPAddress::Bytes AsIPv6Bytes(const VIPAddress& address) {
  const std::string raw = TestProxyAddressBytes(address, true);
  VIPAddress::Bytes bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = static_cast<std::uint8_t>(raw[i]);
  }
  return bytes;
}

void CheckVersion1(std::string_view taken, const VProxyHeader& header) {
  FuzzCheck(taken.substr(0, 6) == "PROXY ", "a version 1 header without PROXY", taken);
  FuzzCheck(taken.size() <= VProxyHeader::kVersion1Max, "a version 1 line over 107", taken);
  FuzzCheck(taken.substr(taken.size() - 2) == "\r\n", "a version 1 line without CR LF", taken);
  const std::string_view line = taken.substr(6, taken.size() - 8);
  FuzzCheck(line.find_first_of("\r\n") == std::string_view::npos, "CR or LF inside", taken);
  if (header.result == Result::kLocal) {
    FuzzCheck(line == "UNKNOWN" || line.substr(0, 8) == "UNKNOWN ", "local without UNKNOWN", taken);
    return;
  }
  const bool ipv6 = line.substr(0, 5) == "TCP6 ";
  if (!ipv6) {
    // Dotted IPv4 and ports without leading zeros have one spelling only.
    FuzzCheck(TestProxyV1(header.source, header.destination) == taken,
              "a TCP4 line differs from the line written again", taken);
    return;
  }
  // TCP6: the line written again differs only in the spelling of the two addresses.
  std::string_view fields[5];  // TCP6, two addresses, two ports
  std::string_view rest = line;
  for (std::string_view& field : fields) {
    const std::size_t space = rest.find(' ');
    field = rest.substr(0, space);
    rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
    FuzzCheck(!field.empty(), "an empty field", taken);
  }
  FuzzCheck(rest.empty(), "more than five fields", taken);
  const std::string written = "PROXY TCP6 x x " + std::to_string(header.source.port) + " " +
                              std::to_string(header.destination.port) + "\r\n";
  const std::string given =
      "PROXY TCP6 x x " + std::string(fields[3]) + " " + std::string(fields[4]) + "\r\n";
  FuzzCheck(written == given, "a TCP6 line's ports differ when written again", taken);
  const VAddressAndPort* ends[2] = {&header.source, &header.destination};
  for (int i = 0; i < 2; ++i) {
    const std::string text(fields[1 + i]);
    FuzzCheck(text.find(':') != std::string::npos, "a TCP6 address without a colon", taken);
    VIPAddress::Bytes bytes{};
    FuzzCheck(inet_pton(AF_INET6, text.c_str(), bytes.data()) == 1,
              "inet_pton refuses a TCP6 address", taken);
    FuzzCheck(bytes == AsIPv6Bytes(ends[i]->address), "a TCP6 address read wrong", taken);
  }
}

void CheckVersion2(std::string_view taken, const VProxyHeader& header) {
  FuzzCheck(taken.size() >= VProxyHeader::kVersion2Fixed, "a version 2 header too short", taken);
  FuzzCheck(taken.substr(0, 12) == tTestProxyV2Signature, "a bad signature accepted", taken);
  FuzzCheck(taken.size() == VProxyHeader::kVersion2Fixed + Read16(taken, 14),
            "the length taken is not the length field", taken);
  FuzzCheck(taken.size() <= VProxyHeader::kVersion2Max, "a version 2 header over the cap", taken);
  const auto verCmd = static_cast<std::uint8_t>(taken[12]);
  const auto family = static_cast<std::uint8_t>(taken[13]);
  FuzzCheck((family >> 4) <= 3 && (family & 0x0F) <= 2, "an unknown family accepted", taken);
  if (header.result == Result::kLocal) {
    FuzzCheck(verCmd == 0x20, "local without the LOCAL command", taken);
    return;
  }
  FuzzCheck(verCmd == 0x21, "proxied without the PROXY command", taken);
  FuzzCheck(family == 0x11 || family == 0x21, "proxied other than TCP over IP", taken);
  const std::string written = TestProxyV2(verCmd, family, header.source, header.destination);
  const std::size_t addresses = written.size() - VProxyHeader::kVersion2Fixed;
  FuzzCheck(taken.size() >= written.size(), "addresses beyond the length", taken);
  FuzzCheck(taken.substr(0, 14) == std::string_view(written).substr(0, 14),
            "the fixed part differs when written again", taken);
  FuzzCheck(taken.substr(VProxyHeader::kVersion2Fixed, addresses) ==
                std::string_view(written).substr(VProxyHeader::kVersion2Fixed),
            "the addresses differ when written again", taken);
  std::string_view tlvs = taken.substr(written.size());
  while (!tlvs.empty()) {
    FuzzCheck(tlvs.size() >= 3, "a TLV cut in its head", taken);
    const std::size_t length = Read16(tlvs, 1);
    FuzzCheck(tlvs.size() - 3 >= length, "a TLV past the end", taken);
    tlvs.remove_prefix(3 + length);
  }
}

void CheckAnyBytes(std::string_view input) {
  const VProxyHeader header = VProxyHeader::Parse(input);
  switch (header.result) {
    case Result::kMalformed:
      FuzzCheck(!header.reason.empty(), "refused without a reason", input);
      return;
    case Result::kNeedMore:
      FuzzCheck(input.size() < VProxyHeader::kMaxLength, "waits for more past the cap", input);
      return;
    case Result::kProxied:
    case Result::kLocal:
      break;
  }
  FuzzCheck(header.length > 0 && header.length <= input.size(), "takes more than given", input);
  FuzzCheck(header.result == Result::kLocal || !header.source.address.isUnspecified(),
            "an unspecified client accepted", input);
  const std::string_view taken = input.substr(0, header.length);
  if (header.version == 1) {
    CheckVersion1(taken, header);
  } else {
    FuzzCheck(header.version == 2, "a complete header of no version", input);
    CheckVersion2(taken, header);
  }
  // The header alone reads the same; one byte less is a valid beginning.
  const VProxyHeader alone = VProxyHeader::Parse(taken);
  FuzzCheck(alone.result == header.result && alone.length == header.length,
            "the header alone reads otherwise", taken);
  FuzzCheck(VProxyHeader::Parse(taken.substr(0, taken.size() - 1)).result == Result::kNeedMore,
            "a header one byte short is not waited for", taken);
}

void CheckWellFormed(std::string_view input) {
  if (input.size() < 1 + 2 * 16 + 4) {
    return;
  }
  const std::uint8_t form = TakeFuzzByte(input);
  const bool ipv6 = (form & 1) != 0;
  VAddressAndPort ends[2];
  for (VAddressAndPort& end : ends) {
    VIPAddress::Bytes bytes{};
    for (std::size_t i = 0; i < 16; ++i) {
      bytes[i] = TakeFuzzByte(input);
    }
    end.address = ipv6 ? VIPAddress::FromIPv6(bytes)
                       : VIPAddress::FromIPv4(static_cast<std::uint32_t>(bytes[0]) << 24 |
                                              static_cast<std::uint32_t>(bytes[1]) << 16 |
                                              static_cast<std::uint32_t>(bytes[2]) << 8 | bytes[3]);
    end.port = static_cast<std::uint16_t>(TakeFuzzByte(input) << 8 | TakeFuzzByte(input));
  }
  const bool version1 = (form & 2) != 0;
  if (version1 && ends[0].address.isIPv6() != ends[1].address.isIPv6()) {
    return;  // one mapped address in an IPv6 pair: a v1 line holds one family
  }
  const std::string header = version1 ? TestProxyV1(ends[0], ends[1])
                                      : TestProxyV2(0x21, ipv6 ? 0x21 : 0x11, ends[0], ends[1]);
  const VProxyHeader read = VProxyHeader::Parse(header + std::string(input));
  if (ends[0].address.isUnspecified()) {
    FuzzCheck(read.result == Result::kMalformed, "an unspecified client accepted", header);
    return;
  }
  FuzzCheck(read.result == Result::kProxied, "a written header is not read", header);
  FuzzCheck(read.length == header.size(), "a written header's length read wrong", header);
  FuzzCheck(read.source.address == ends[0].address && read.source.port == ends[0].port &&
                read.destination.address == ends[1].address &&
                read.destination.port == ends[1].port,
            "a written header's ends read wrong", header);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input = FuzzText(data, size);
  if (TakeFuzzByte(input) % 2 == 0) {
    CheckAnyBytes(input);
  } else {
    CheckWellFormed(input);
  }
  return 0;
}
