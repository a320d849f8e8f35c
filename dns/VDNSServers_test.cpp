#include "dns/VDNSServers.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

VDNSServer Server(const char* address, std::uint16_t port = 53) {
  return {*VIPAddress::Parse(address), port};
}

TEST(VDNSServersTest, ResolvConfNameservers) {
  struct Case {
    const char* what;
    std::string text;
    std::vector<VDNSServer> servers;
  };
  const Case cases[] = {
      {"empty", "", {}},
      {"one", "nameserver 192.0.2.53\n", {Server("192.0.2.53")}},
      {"order kept, other keywords skipped",
       "# generated\nsearch example.test\nnameserver 192.0.2.1\noptions ndots:2\n"
       "nameserver\t198.51.100.2 \r\n",
       {Server("192.0.2.1"), Server("198.51.100.2")}},
      {"IPv6 taken in its place, zones and junk skipped",
       "nameserver ::1\nnameserver fe80::1%eth0\nnameserver 300.1.1.1\nnameserver 10.0.0.1x\n"
       "nameserver 127.0.0.53\nnameserver 2001:DB8::53\nnameserver [2001:db8::54]\n"
       "nameserver 0.0.0.0\n",
       {Server("::1"), Server("127.0.0.53"), Server("2001:db8::53")}},
      {"comments",
       "#nameserver 192.0.2.9\n; nameserver 192.0.2.8\nnameserver 192.0.2.7 # x\n",
       {Server("192.0.2.7")}},
      {"keyword must be whole", "nameservers 192.0.2.1\nxnameserver 192.0.2.2\n", {}},
      {"indented lines count", "   nameserver 192.0.2.3\n", {Server("192.0.2.3")}},
      {"at most five",
       "nameserver 192.0.2.1\nnameserver 192.0.2.2\nnameserver ::2\n"
       "nameserver 192.0.2.4\nnameserver 192.0.2.5\nnameserver 192.0.2.6\n",
       {Server("192.0.2.1"), Server("192.0.2.2"), Server("::2"), Server("192.0.2.4"),
        Server("192.0.2.5")}},
  };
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
      {"192.0.2.1", Server("192.0.2.1"), "192.0.2.1"},
      {"127.0.0.1:5353", Server("127.0.0.1", 5353), "127.0.0.1:5353"},
      {"127.0.0.1:53", Server("127.0.0.1"), "127.0.0.1"},
      {"127.0.0.1:65535", Server("127.0.0.1", 65535), "127.0.0.1:65535"},
      {"127.0.0.1:65536", std::nullopt, nullptr},
      {"127.0.0.1:0", std::nullopt, nullptr},
      {"127.0.0.1:", std::nullopt, nullptr},
      {"127.0.0.1:5x", std::nullopt, nullptr},
      {"127.0.0.1:-1", std::nullopt, nullptr},
      {":53", std::nullopt, nullptr},
      {"", std::nullopt, nullptr},
      {"ns.example.test", std::nullopt, nullptr},
      {"[127.0.0.1]", std::nullopt, nullptr},
      {"[127.0.0.1]:53", std::nullopt, nullptr},
      {"1.2.3", std::nullopt, nullptr},
      {"256.1.1.1", std::nullopt, nullptr},
      {"0.0.0.0", std::nullopt, nullptr},
      // IPv6: bare for port 53, in brackets with a port.
      {"::1", Server("::1"), "::1"},
      {"2001:DB8:0:0::53", Server("2001:db8::53"), "2001:db8::53"},
      {"[::1]:5353", Server("::1", 5353), "[::1]:5353"},
      {"[2001:db8::53]:53", Server("2001:db8::53"), "2001:db8::53"},
      {"::ffff:192.0.2.1", Server("192.0.2.1"), "192.0.2.1"},
      {"[::1]", std::nullopt, nullptr},
      {"[::1]:", std::nullopt, nullptr},
      {"[::1]:0", std::nullopt, nullptr},
      {"[::1]5353", std::nullopt, nullptr},
      {"[::1:5353", std::nullopt, nullptr},
      {"::", std::nullopt, nullptr},
      {"fe80::1%eth0", std::nullopt, nullptr},
      {"2001:db8::g", std::nullopt, nullptr},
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
  const VDNSServer a = Server("192.0.2.1");
  const VDNSServer b = Server("2001:db8::2", 5353);
  const VDNSServer loopback = Server("127.0.0.1");
  struct Case {
    const char* what;
    std::vector<VDNSServer> configured;
    std::vector<VDNSServer> system;
    std::vector<VDNSServer> chosen;
  };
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
