/*
 * Table tests for the server texts: resolv.conf parsing (order, comments, whole keywords, the
 * five-server cap), round trips of "address[:port]" texts through ParseDNSServer and
 * DNSServerToString, and the choice between configured, system and loopback lists.
 */
#include "net/VDNSServers.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

constexpr std::uint32_t Address(unsigned a, unsigned b, unsigned c, unsigned d) {
  return (a << 24) | (b << 16) | (c << 8) | d;
}

// Covers tabs and "\r" as blanks, a last line with no newline, and IPv6, scoped, out-of-range and
// trailing-junk addresses, which all yield no server.
TEST(VDNSServersTest, ResolvConfNameservers) {
  struct Case {
    const char* what;
    std::string text;
    std::vector<VDNSServer> servers;
  };
  const Case cases[] = {
      {"empty", "", {}},
      {"one", "nameserver 192.0.2.53\n", {{Address(192, 0, 2, 53), 53}}},
      {"order kept, other keywords skipped",
       "# generated\nsearch example.test\nnameserver 192.0.2.1\noptions ndots:2\n"
       "nameserver\t198.51.100.2 \r\n",
       {{Address(192, 0, 2, 1), 53}, {Address(198, 51, 100, 2), 53}}},
      {"IPv6 and junk skipped",
       "nameserver ::1\nnameserver fe80::1%eth0\nnameserver 300.1.1.1\nnameserver 10.0.0.1x\n"
       "nameserver 127.0.0.53",
       {{Address(127, 0, 0, 53), 53}}},
      {"comments",
       "#nameserver 192.0.2.9\n; nameserver 192.0.2.8\nnameserver 192.0.2.7 # x\n",
       {{Address(192, 0, 2, 7), 53}}},
      {"keyword must be whole", "nameservers 192.0.2.1\nxnameserver 192.0.2.2\n", {}},
      {"indented lines count", "   nameserver 192.0.2.3\n", {{Address(192, 0, 2, 3), 53}}},
      {"at most five",
       "nameserver 192.0.2.1\nnameserver 192.0.2.2\nnameserver 192.0.2.3\n"
       "nameserver 192.0.2.4\nnameserver 192.0.2.5\nnameserver 192.0.2.6\n",
       {{Address(192, 0, 2, 1), 53},
        {Address(192, 0, 2, 2), 53},
        {Address(192, 0, 2, 3), 53},
        {Address(192, 0, 2, 4), 53},
        {Address(192, 0, 2, 5), 53}}},
  };
  // ParseResolvConf gives every server port 53, so each expected entry spells out 53 too.
  for (const Case& c : cases) {
    EXPECT_EQ(ParseResolvConf(c.text), c.servers) << c.what;
  }
}

TEST(VDNSServersTest, ServerTextsRoundTrip) {
  struct Case {
    const char* text;
    std::optional<VDNSServer> server;
    const char* written;  // what DNSServerToString gives back
  };
  const Case cases[] = {
      {"192.0.2.1", VDNSServer{Address(192, 0, 2, 1), 53}, "192.0.2.1"},
      {"127.0.0.1:5353", VDNSServer{Address(127, 0, 0, 1), 5353}, "127.0.0.1:5353"},
      {"127.0.0.1:53", VDNSServer{Address(127, 0, 0, 1), 53}, "127.0.0.1"},
      {"127.0.0.1:65535", VDNSServer{Address(127, 0, 0, 1), 65535}, "127.0.0.1:65535"},
      {"127.0.0.1:65536", std::nullopt, nullptr},
      {"127.0.0.1:0", std::nullopt, nullptr},
      {"127.0.0.1:", std::nullopt, nullptr},
      {"127.0.0.1:5x", std::nullopt, nullptr},
      {"127.0.0.1:-1", std::nullopt, nullptr},
      {":53", std::nullopt, nullptr},
      {"", std::nullopt, nullptr},
      {"ns.example.test", std::nullopt, nullptr},
      {"[127.0.0.1]", std::nullopt, nullptr},
      {"1.2.3", std::nullopt, nullptr},
      {"256.1.1.1", std::nullopt, nullptr},
  };
  for (const Case& c : cases) {
    const std::optional<VDNSServer> server = ParseDNSServer(c.text);
    EXPECT_EQ(server, c.server) << c.text;
    if (server && c.written != nullptr) {
      EXPECT_EQ(DNSServerToString(*server), c.written) << c.text;
      EXPECT_EQ(ParseDNSServer(DNSServerToString(*server)), server) << c.text;
    }
  }
}

TEST(VDNSServersTest, ChoiceFallsBackToLoopback) {
  const VDNSServer a{Address(192, 0, 2, 1), 53};
  const VDNSServer b{Address(192, 0, 2, 2), 5353};
  const VDNSServer loopback{Address(127, 0, 0, 1), 53};
  struct Case {
    const char* what;
    std::vector<VDNSServer> configured;
    std::vector<VDNSServer> system;
    std::vector<VDNSServer> chosen;
  };
  // A configured list wins even when the system list is not empty. The cap keeps the first five
  // entries in their given order, duplicates included.
  const Case cases[] = {
      {"configured wins", {b}, {a}, {b}},
      {"system when none configured", {}, {a, b}, {a, b}},
      {"loopback when neither", {}, {}, {loopback}},
      {"at most five", {a, b, a, b, a, b}, {}, {a, b, a, b, a}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ChooseDNSServers(c.configured, c.system), c.chosen) << c.what;
  }
}

}  // namespace
