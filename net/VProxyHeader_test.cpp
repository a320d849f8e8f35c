/*
 * Checks VProxyHeader::Parse against headers that the test-support helpers build byte by byte, not
 * with the parser's own code. Every good header must be read to exactly its own length even with
 * session bytes after it, and every shorter prefix of it must give kNeedMore. A table of grammar
 * breaks must each give kMalformed with a reason. Further tests pin the rule on unspecified
 * clients, refusal as soon as the first bytes tell, and round trips of inet_ntop-written v1 lines
 * and v2 blocks for addresses of varied shapes.
 */
#include "net/VProxyHeader.h"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "net/VProxyHeaderTestSupport.h"

namespace {

using Result = VProxyHeader::Result;
using namespace std::string_literals;

// Only for address literals that parse: the optional from VIPAddress::Parse is dereferenced
// without a check, so each caller here passes fixed, valid text.
VAddressAndPort End(std::string_view address, std::uint16_t port) {
  return {*VIPAddress::Parse(address), port};
}

// One header that must parse, with its expected result and, for kProxied, both ends as EndText
// renders them, so IPv6 ends compare in bracketed form such as "[2001:db8::1]:65535".
struct VGoodCase {
  const char* name;
  std::string header;  // the header alone
  Result result;
  std::string source;  // "address:port" text of kProxied, empty for kLocal
  std::string destination;
};

std::string EndText(const VAddressAndPort& end) {
  return end.address.withPort(end.port);
}

// The ends cover port 65535 and port 0 and both families; the v2 cases vary the command byte (0x21
// PROXY, 0x20 LOCAL) and the family byte (0x11, 0x21, 0x00).
std::vector<VGoodCase> GoodCases() {
  const VAddressAndPort client4 = End("192.0.2.1", 41234);
  const VAddressAndPort server4 = End("198.51.100.7", 25);
  const VAddressAndPort client6 = End("2001:db8::1", 65535);
  const VAddressAndPort server6 = End("2001:db8:0:1::7", 143);
  const std::string noop = "\x04\x00\x03xyz"s;  // a NOOP TLV with three bytes of padding
  const std::string empty = "\xE0\x00\x00"s;    // a custom TLV with no value
  // The v1 cases require upper-case four-digit IPv6 groups to be accepted and normalized, and
  // require UNKNOWN to give kLocal whatever fields follow it; a v2 LOCAL ignores any address block
  // it carries.
  return {
      {"v1 TCP4", "PROXY TCP4 192.0.2.1 198.51.100.7 41234 25\r\n", Result::kProxied,
       "192.0.2.1:41234", "198.51.100.7:25"},
      {"v1 TCP6", "PROXY TCP6 2001:db8::1 2001:db8:0:1::7 65535 143\r\n", Result::kProxied,
       "[2001:db8::1]:65535", "[2001:db8:0:1::7]:143"},
      {"v1 TCP6 in four-digit groups",
       "PROXY TCP6 2001:0DB8:0000:0000:0000:0000:0000:0001 ::1 0 1\r\n", Result::kProxied,
       "[2001:db8::1]:0", "[::1]:1"},
      {"v1 TCP4 at the widest", "PROXY TCP4 255.255.255.255 0.0.0.0 65535 0\r\n", Result::kProxied,
       "255.255.255.255:65535", "0.0.0.0:0"},
      {"v1 UNKNOWN short", "PROXY UNKNOWN\r\n", Result::kLocal, "", ""},
      {"v1 UNKNOWN with fields ignored",
       "PROXY UNKNOWN ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff "
       "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff 65535 65535\r\n",
       Result::kLocal, "", ""},
      {"v2 PROXY TCP4", TestProxyV2(0x21, 0x11, client4, server4), Result::kProxied,
       "192.0.2.1:41234", "198.51.100.7:25"},
      {"v2 PROXY TCP6", TestProxyV2(0x21, 0x21, client6, server6), Result::kProxied,
       "[2001:db8::1]:65535", "[2001:db8:0:1::7]:143"},
      {"v2 PROXY TCP6 of a mapped IPv4 client", TestProxyV2(0x21, 0x21, client4, server4),
       Result::kProxied, "192.0.2.1:41234", "198.51.100.7:25"},
      {"v2 PROXY TCP4 with TLVs skipped", TestProxyV2(0x21, 0x11, client4, server4, noop + empty),
       Result::kProxied, "192.0.2.1:41234", "198.51.100.7:25"},
      {"v2 LOCAL without addresses", TestProxyV2(0x20, 0x00, {}, {}), Result::kLocal, "", ""},
      {"v2 LOCAL with addresses ignored", TestProxyV2(0x20, 0x11, client4, server4), Result::kLocal,
       "", ""},
  };
}

TEST(VProxyHeaderTest, ReadsEveryKindOfHeaderAndStopsAtItsEnd) {
  for (const VGoodCase& good : GoodCases()) {
    SCOPED_TRACE(good.name);
    // The session's own first bytes follow the header and are not part of it.
    const VProxyHeader header = VProxyHeader::Parse(good.header + "EHLO client\r\n");
    ASSERT_EQ(header.result, good.result) << header.reason;
    // The appended "EHLO client\r\n" must not count: for "v1 TCP4" the length is the 44 bytes of
    // the line alone.
    EXPECT_EQ(header.length, good.header.size());
    // Version 1 lines begin with 'P'; version 2 begins with the binary signature, which starts
    // with CR.
    EXPECT_EQ(header.version, good.header[0] == 'P' ? 1 : 2);
    if (good.result == Result::kProxied) {
      EXPECT_EQ(EndText(header.source), good.source);
      EXPECT_EQ(EndText(header.destination), good.destination);
    }
    // Every shorter piece is a valid beginning: the reader waits for more, never refuses.
    for (std::size_t size = 0; size < good.header.size(); ++size) {
      // Sizes start at 0, so empty input must also give kNeedMore; the largest prefix lacks only
      // the final byte, which for a v1 line is the LF.
      const VProxyHeader part = VProxyHeader::Parse(std::string_view(good.header).substr(0, size));
      ASSERT_EQ(part.result, Result::kNeedMore) << size << " bytes: " << part.reason;
    }
  }
}

TEST(VProxyHeaderTest, RefusesWhatBreaksTheGrammar) {
  const VAddressAndPort client = End("192.0.2.1", 41234);
  const VAddressAndPort server = End("198.51.100.7", 25);
  const std::string tcp4 = TestProxyV2(0x21, 0x11, client, server);
  // A valid v2 TCP4 header with one byte of its 12-byte signature changed, so the refusal can only
  // come from the signature.
  std::string badSignature = tcp4;
  badSignature[7] = 'R';
  // Worked limits: "PROXY UNKNOWN " is 14 bytes, so 92 more plus CR LF make 108, one past
  // kVersion1Max; the cap case's length field 0x0801 is 2049, one past kVersion2Max; 11 is one
  // short of the 12-byte IPv4 block (4 + 4 + 2 + 2); the UDP cases pad with 12 or 36 zero bytes,
  // the block size of their family, because TestProxyV2 writes no addresses for those families.
  const struct {
    const char* name;
    std::string bytes;
  } refused[] = {
      // Neither version.
      {"a client's first command", "EHLO client.example\r\n"},
      {"an HTTP request", "GET / HTTP/1.0\r\n\r\n"},
      {"lower case", "proxy TCP4 192.0.2.1 198.51.100.7 41234 25\r\n"},
      {"PROXY without a space", "PROXY\r\n"},
      // Version 1 fields.
      {"no protocol", "PROXY \r\n"},
      {"unknown protocol", "PROXY TCP5 192.0.2.1 198.51.100.7 41234 25\r\n"},
      {"UNKNOWN run on", "PROXY UNKNOWNX\r\n"},
      {"two spaces before the protocol", "PROXY  TCP4 192.0.2.1 198.51.100.7 41234 25\r\n"},
      {"two spaces between addresses", "PROXY TCP4 192.0.2.1  198.51.100.7 41234 25\r\n"},
      {"a TAB for a space", "PROXY TCP4 192.0.2.1\t198.51.100.7 41234 25\r\n"},
      {"a space before CR LF", "PROXY TCP4 192.0.2.1 198.51.100.7 41234 25 \r\n"},
      {"a field missing", "PROXY TCP4 192.0.2.1 198.51.100.7 41234\r\n"},
      {"a field too many", "PROXY TCP4 192.0.2.1 198.51.100.7 41234 25 26\r\n"},
      {"a leading zero in a port", "PROXY TCP4 192.0.2.1 198.51.100.7 41234 025\r\n"},
      {"a port beyond 65535", "PROXY TCP4 192.0.2.1 198.51.100.7 65536 25\r\n"},
      {"a signed port", "PROXY TCP4 192.0.2.1 198.51.100.7 +4123 25\r\n"},
      {"a leading zero in an IPv4 part", "PROXY TCP4 192.0.2.01 198.51.100.7 41234 25\r\n"},
      {"three IPv4 parts", "PROXY TCP4 192.0.2 198.51.100.7 41234 25\r\n"},
      {"an IPv6 address under TCP4", "PROXY TCP4 2001:db8::1 198.51.100.7 41234 25\r\n"},
      {"an IPv4 address under TCP6", "PROXY TCP6 2001:db8::1 198.51.100.7 41234 25\r\n"},
      {"an IPv6 address with a zone", "PROXY TCP6 fe80::1%eth0 ::1 41234 25\r\n"},
      {"two double colons", "PROXY TCP6 2001::db8::1 ::1 41234 25\r\n"},
      {"a host name", "PROXY TCP4 client.example 198.51.100.7 41234 25\r\n"},
      {"a NUL after an address", "PROXY TCP4 192.0.2.1\0\xFF 198.51.100.7 41234 25\r\n"s},
      {"a NUL in a port", "PROXY TCP4 192.0.2.1 198.51.100.7 4123\0 25\r\n"s},
      // Version 1 line ends and length.
      {"LF alone", "PROXY TCP4 192.0.2.1 198.51.100.7 41234 25\n"},
      {"CR without LF", "PROXY TCP4 192.0.2.1 198.51.100.7 41234 25\rX"},
      {"CR LF beyond 107 bytes", "PROXY UNKNOWN " + std::string(92, 'a') + "\r\n"},
      {"no CR LF in 107 bytes", "PROXY UNKNOWN " + std::string(200, 'a')},
      // Version 2.
      {"a bad signature", badSignature},
      {"version 1 in the binary form", "\r\n\r\n\0\r\nQUIT\n\x11\x11"s},
      {"version 3", "\r\n\r\n\0\r\nQUIT\n\x31\x11"s},
      {"an unassigned command", TestProxyV2(0x22, 0x11, client, server)},
      {"an unknown family", TestProxyV2(0x21, 0x41, client, server)},
      {"an unknown protocol", TestProxyV2(0x21, 0x13, client, server)},
      {"UDP over IPv4", TestProxyV2(0x21, 0x12, client, server, std::string(12, '\0'))},
      {"UDP over IPv6", TestProxyV2(0x21, 0x22, client, server, std::string(36, '\0'))},
      {"a unix stream", TestProxyV2(0x21, 0x31, client, server, std::string(216, '\0'))},
      {"PROXY with an unspecified family", TestProxyV2(0x21, 0x00, client, server)},
      {"a length short of the addresses", TestProxyV2(0x21, 0x11, client, server, {}, 11)},
      {"a TLV past the end", TestProxyV2(0x21, 0x11, client, server, "\x04\x00\x05xyz"s)},
      {"a TLV cut in its head", TestProxyV2(0x21, 0x11, client, server, "\x04\x00"s)},
      {"a length over the cap", "\r\n\r\n\0\r\nQUIT\n\x21\x11\x08\x01"s},
  };
  // Each refusal must also carry a non-empty reason, the text that goes to the log line.
  for (const auto& test : refused) {
    const VProxyHeader header = VProxyHeader::Parse(test.bytes);
    EXPECT_EQ(header.result, Result::kMalformed) << test.name;
    EXPECT_FALSE(header.reason.empty()) << test.name;
  }
}

// A proxied client at the unspecified address is no client: refused in either version and
// family (a mapped 0.0.0.0 too), while the proxy's own connection (LOCAL, UNKNOWN) may carry
// any addresses, and an unspecified destination is only where the proxy was reached.
TEST(VProxyHeaderTest, RefusesAnUnspecifiedClientButNotTheProxysOwnConnection) {
  const VAddressAndPort any4 = End("0.0.0.0", 41234);
  const VAddressAndPort any6 = End("::", 41234);
  const VAddressAndPort server4 = End("198.51.100.7", 25);
  const VAddressAndPort server6 = End("2001:db8::7", 25);
  std::string mappedAny = TestProxyV2(0x21, 0x21, End("::ffff:0.0.0.0", 1), server6);
  const struct {
    const char* name;
    std::string bytes;
    Result result;
  } cases[] = {
      {"v1 TCP4", "PROXY TCP4 0.0.0.0 198.51.100.7 41234 25\r\n", Result::kMalformed},
      {"v1 TCP6", "PROXY TCP6 :: 2001:db8::7 41234 25\r\n", Result::kMalformed},
      {"v1 TCP6 written out", "PROXY TCP6 0:0:0:0:0:0:0:0 ::1 41234 25\r\n", Result::kMalformed},
      {"v2 TCP4", TestProxyV2(0x21, 0x11, any4, server4), Result::kMalformed},
      {"v2 TCP6", TestProxyV2(0x21, 0x21, any6, server6), Result::kMalformed},
      {"v2 TCP6 of a mapped 0.0.0.0", mappedAny, Result::kMalformed},
      {"v1 UNKNOWN", "PROXY UNKNOWN 0.0.0.0 0.0.0.0 0 0\r\n", Result::kLocal},
      {"v2 LOCAL", TestProxyV2(0x20, 0x11, any4, any4), Result::kLocal},
      {"v2 to an unspecified destination", TestProxyV2(0x21, 0x21, server6, any6),
       Result::kProxied},
  };
  for (const auto& c : cases) {
    const VProxyHeader header = VProxyHeader::Parse(c.bytes);
    EXPECT_EQ(header.result, c.result) << c.name;
    // A refusal must come from this rule and no other, so its reason has to mention "unspecified".
    if (c.result == Result::kMalformed) {
      EXPECT_NE(header.reason.find("unspecified"), std::string::npos) << c.name;
    }
  }
}

TEST(VProxyHeaderTest, RefusesAsSoonAsTheFirstBytesTell) {
  // A peer that sends a wrong beginning and then nothing is refused at once, not after the
  // time-out.
  const std::string early[] = {
      "G",
      "PROXX",
      "\r\n\r\n\0\r\nQUIX"s,
      "\r\n\r\n\0\r\nQUIT\n\x11"s,              // version 1 in the version nibble
      "\r\n\r\n\0\r\nQUIT\n\x21\x51"s,          // family 5
      "\r\n\r\n\0\r\nQUIT\n\x21\x11\xFF\xFF"s,  // longer than the cap
      "PROXY TCP4 192.0.2.1 198.51.100.7 41234 25\n",
  };
  // No later bytes can make any of these inputs valid, so each must give kMalformed now rather
  // than kNeedMore: for example "\xFF\xFF" declares 65535 bytes after the fixed 16, which is over
  // kVersion2Max.
  for (const std::string& bytes : early) {
    EXPECT_EQ(VProxyHeader::Parse(bytes).result, Result::kMalformed) << bytes;
  }
}

TEST(VProxyHeaderTest, ReadsWhatABalancerWrites) {
  // Lines written by inet_ntop, as a balancer writes them, for addresses of every shape.
  const char* addresses[][2] = {
      {"127.0.0.5", "127.0.0.1"},
      {"10.20.30.40", "0.0.0.0"},
      {"::1", "::"},
      {"2001:db8:1:2:3:4:5:6", "fe80::1:2"},
      {"2001:db8::ffff:0:1", "2001:db8::"},
  };
  for (const auto& pair : addresses) {
    const VAddressAndPort source = End(pair[0], 5);
    const VAddressAndPort destination = End(pair[1], 587);
    // Each pair goes through both forms: the v1 line from inet_ntop text, and the v2 block in the
    // source's family, IPv4 (0x11) or IPv6 (0x21).
    for (const std::string& bytes :
         {TestProxyV1(source, destination),
          TestProxyV2(0x21, source.address.isIPv6() ? 0x21 : 0x11, source, destination)}) {
      const VProxyHeader header = VProxyHeader::Parse(bytes);
      ASSERT_EQ(header.result, Result::kProxied) << pair[0] << " " << header.reason;
      EXPECT_EQ(header.source.address, source.address);
      EXPECT_EQ(header.destination.address, destination.address);
      EXPECT_EQ(header.source.port, 5);
      EXPECT_EQ(header.destination.port, 587);
      // With nothing after the header, the length must equal the whole input.
      EXPECT_EQ(header.length, bytes.size());
    }
  }
}

}  // namespace
