#include "core/VIPAddress.h"

#include <unordered_set>

#include <gtest/gtest.h>

namespace {

VIPAddress Must(std::string_view text) {
  std::optional<VIPAddress> address = VIPAddress::Parse(text);
  EXPECT_TRUE(address) << text;
  return address.value_or(VIPAddress());
}

TEST(VIPAddressTest, ParsesAndWritesBothFamilies) {
  struct Case {
    const char* text;
    const char* written;  // nullptr: refused
    bool ipv6;
  };
  const Case cases[] = {
      {"192.0.2.1", "192.0.2.1", false},
      {"0.0.0.0", "0.0.0.0", false},
      {"::", "::", true},
      {"::1", "::1", true},
      {"2001:DB8:0:0:0:0:0:1", "2001:db8::1", true},           // lower case, longest zero run
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1", true},  // one zero field stays
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1", true},           // the longer run shortens
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1", true},     // the first of equal runs
      {"::ffff:192.0.2.1", "192.0.2.1", false},                // mapped: the IPv4 host
      {"01.2.3.4", nullptr, false},
      {"1.2.3", nullptr, false},
      {"256.1.1.1", nullptr, false},
      {"[::1]", nullptr, false},
      {"fe80::1%eth0", nullptr, false},
      {"1:2:3:4:5:6:7:8:9", nullptr, false},
      {" 1.2.3.4", nullptr, false},
      {"", nullptr, false},
  };
  for (const Case& c : cases) {
    std::optional<VIPAddress> address = VIPAddress::Parse(c.text);
    if (c.written == nullptr) {
      EXPECT_FALSE(address) << c.text;
      continue;
    }
    ASSERT_TRUE(address) << c.text;
    EXPECT_EQ(address->text(), c.written) << c.text;
    EXPECT_EQ(address->isIPv6(), c.ipv6) << c.text;
    EXPECT_EQ(VIPAddress::Parse(address->text()), address) << c.text;
  }
  // inet_pton stops at a NUL byte; what follows it must not be ignored.
  using namespace std::string_literals;
  EXPECT_FALSE(VIPAddress::Parse("192.0.2.1\0\xFF\xFF"s));
  EXPECT_FALSE(VIPAddress::Parse("::1\0"s));
}

TEST(VIPAddressTest, IPv4KeepsItsNumberAndForms) {
  VIPAddress address = VIPAddress::FromIPv4(0xC0000201);
  EXPECT_EQ(address, Must("192.0.2.1"));
  EXPECT_EQ(address.ipv4(), 0xC0000201u);
  EXPECT_EQ(address.literal(), "[192.0.2.1]");
  EXPECT_EQ(address.withPort(25), "192.0.2.1:25");
  EXPECT_EQ(address.reverseName(), "1.2.0.192.in-addr.arpa");
  EXPECT_EQ(Must("::1").ipv4(), 0u);
}

TEST(VIPAddressTest, IPv6Forms) {
  VIPAddress address = Must("2001:db8::1");
  EXPECT_EQ(address.literal(), "[IPv6:2001:db8::1]");
  EXPECT_EQ(address.withPort(587), "[2001:db8::1]:587");
  // RFC 5782's example of an IPv6 block-list name.
  EXPECT_EQ(Must("2001:db8:1:2:3:4:567:89ab").reversedLabels(),
            "b.a.9.8.7.6.5.0.4.0.0.0.3.0.0.0.2.0.0.0.1.0.0.0.8.b.d.0.1.0.0.2");
  EXPECT_EQ(address.reverseName().substr(address.reverseName().size() - 9), ".ip6.arpa");
}

TEST(VIPAddressTest, NetworksAndLimitGroups) {
  struct Case {
    const char* network;
    const char* candidate;
    bool inside;
  };
  const Case cases[] = {
      {"10.0.0.0/8", "10.255.1.2", true},
      {"10.0.0.0/8", "11.0.0.1", false},
      {"192.0.2.1", "192.0.2.1", true},
      {"192.0.2.1", "192.0.2.2", false},
      {"0.0.0.0/0", "203.0.113.9", true},
      {"0.0.0.0/0", "::1", false},
      {"2001:db8::/32", "2001:db8:ffff::1", true},
      {"2001:db8::/32", "2001:db9::1", false},
      {"::/0", "::1", true},
      {"::/0", "127.0.0.1", false},
      {"2001:db8::/33", "2001:db8:8000::", false},
      {"10.1.2.0/23", "10.1.3.255", true},
  };
  for (const Case& c : cases) {
    std::optional<VIPNetwork> network = VIPNetwork::Parse(c.network);
    ASSERT_TRUE(network) << c.network;
    EXPECT_EQ(network->contains(Must(c.candidate)), c.inside) << c.network << " " << c.candidate;
  }
  for (const char* bad : {"10.0.0.0/33", "::/129", "10.0.0.0/", "10.0.0.0/-1", "10.0.0.0/8x", "x/8",
                          "10.0.0.0/0008"}) {
    EXPECT_FALSE(VIPNetwork::Parse(bad)) << bad;
  }
  EXPECT_EQ(VIPNetwork::Parse("2001:db8::/32")->text(), "2001:db8::/32");
  EXPECT_EQ(VIPNetwork::Parse("192.0.2.1")->text(), "192.0.2.1");

  EXPECT_EQ(Must("2001:db8:1:2:aaaa::1").limitGroup(), Must("2001:db8:1:2:bbbb::9").limitGroup());
  EXPECT_NE(Must("2001:db8:1:2::1").limitGroup(), Must("2001:db8:1:3::1").limitGroup());
  EXPECT_NE(Must("10.0.0.1").limitGroup(), Must("10.0.0.2").limitGroup());
  EXPECT_TRUE(Must("127.8.0.1").isLoopback());
  EXPECT_TRUE(Must("::").isUnspecified());
  EXPECT_FALSE(Must("::1").isUnspecified());

  std::unordered_set<VIPAddress, VIPAddress::Hash> seen{Must("::"), Must("0.0.0.0")};
  EXPECT_EQ(seen.size(), 2u);  // the families stay apart
}

// The address-literal grammar of RFC 5321 4.1.3, case by case:
//   IPv6-full   = IPv6-hex 7(":" IPv6-hex)
//   IPv6-comp   = [IPv6-hex *5(":" IPv6-hex)] "::" [IPv6-hex *5(":" IPv6-hex)]  (at most 6 groups)
//   IPv6v4-full = IPv6-hex 5(":" IPv6-hex) ":" IPv4-address-literal
//   IPv6v4-comp = [IPv6-hex *3(":" IPv6-hex)] "::" [IPv6-hex *3(":" IPv6-hex) ":"]
//                 IPv4-address-literal  (at most 4 groups)
//   Snum = 1*3DIGIT (0 to 255); IPv6-hex = 1*4HEXDIG
TEST(VIPAddressTest, MailAddressLiterals) {
  struct Case {
    const char* literal;
    const char* address;  // nullptr: refused
  };
  const Case cases[] = {
      {"[192.0.2.1]", "192.0.2.1"},
      {"[192.000.002.001]", "192.0.2.1"},  // Snum allows leading zeros
      {"[0.0.0.0]", "0.0.0.0"},
      {"[IPv6:2001:db8:0:0:0:0:0:1]", "2001:db8::1"},  // IPv6-full
      {"[IPv6:2001:DB8::1]", "2001:db8::1"},           // IPv6-comp, upper-case hex
      {"[ipv6:::1]", "::1"},                           // the tag in any case
      {"[IPv6:::]", "::"},
      {"[IPv6:1:2:3:4:5:6::]", "1:2:3:4:5:6::"},  // six groups and "::"
      {"[IPv6:1::2:3:4:5:6]", "1::2:3:4:5:6"},
      {"[IPv6:1:2:3:4:5:6:1.2.3.4]", "1:2:3:4:5:6:102:304"},  // IPv6v4-full
      {"[IPv6:::ffff:192.0.2.1]", "192.0.2.1"},               // IPv6v4-comp, mapped
      {"[IPv6:1:2:3:4::10.0.0.1]", "1:2:3:4::a00:1"},         // four groups and "::"
      {"[IPv6:::5:1.2.3.4]", "::5:102:304"},
      // Refused:
      {"[IPv6:1:2:3:4:5:6:7::]", nullptr},  // "::" must stand for two groups at least
      {"[IPv6:1:2:3:4:5:6::8]", nullptr},   // the same, the gap in the middle
      {"[IPv6:1:2:3:4:5:6:7]", nullptr},    // seven groups without "::"
      {"[IPv6:1:2:3:4:5:6:7:8:9]", nullptr},
      {"[IPv6:1:2:3:4:5::1.2.3.4]", nullptr},  // five groups beside "::" and IPv4
      {"[IPv6:1:2:3:4:5:1.2.3.4]", nullptr},   // IPv6v4-full needs six groups
      {"[IPv6:1::2::3]", nullptr},
      {"[IPv6:12345::1]", nullptr},
      {"[IPv6:g::1]", nullptr},
      {"[IPv6::1]", nullptr},
      {"[IPv6:1:]", nullptr},
      {"[IPv6:::1.2.3]", nullptr},
      {"[IPv6:::1.2.3.256]", nullptr},
      {"[IPv6:1.2.3.4::]", nullptr},
      {"[IPv6:fe80::1%eth0]", nullptr},
      {"[IPv6: ::1]", nullptr},
      {"[IPv6:]", nullptr},
      {"[IPv6::]", nullptr},
      {"[2001:db8::1]", nullptr},  // IPv6 needs its tag
      {"[X-Other:abc]", nullptr},  // a General-address-literal of another tag
      {"[IPv7:::1]", nullptr},
      {"[1.2.3]", nullptr},
      {"[1.2.3.4.5]", nullptr},
      {"[256.0.0.1]", nullptr},
      {"[1.2.3.0004]", nullptr},
      {"[ 1.2.3.4]", nullptr},
      {"1.2.3.4", nullptr},
      {"[1.2.3.4", nullptr},
      {"[]", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    std::optional<VIPAddress> address = VIPAddress::ParseLiteral(c.literal);
    if (c.address == nullptr) {
      EXPECT_FALSE(address) << c.literal;
      continue;
    }
    ASSERT_TRUE(address) << c.literal;
    EXPECT_EQ(address->text(), c.address) << c.literal;
    // What literal() writes reads back as the same address.
    EXPECT_EQ(VIPAddress::ParseLiteral(address->literal()), address) << c.literal;
  }
}

TEST(VIPAddressTest, DottedNibblesForSPF) {
  EXPECT_EQ(Must("192.0.2.3").dottedNibbles(), "192.0.2.3");
  // RFC 7208 7.4's example: %{i} of 2001:db8::cb01.
  EXPECT_EQ(Must("2001:db8::cb01").dottedNibbles(),
            "2.0.0.1.0.d.b.8.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.c.b.0.1");
}

}  // namespace
