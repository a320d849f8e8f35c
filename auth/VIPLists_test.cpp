#include "auth/VIPLists.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "auth/VIPLists_private.h"
#include "core/VServer.h"
#include "core/VSettings.h"
#include "dns/VDNR.h"
#include "dns/VFakeNameServer.h"
#include "net/VListener.h"
#include "net/VNetTestHarness.h"
#include "tests/support/VTempBase.h"

namespace {

// An IPv4 address as the fake name server's records hold it.
constexpr std::uint32_t Raw(unsigned a, unsigned b, unsigned c, unsigned d) {
  return (a << 24) | (b << 16) | (c << 8) | d;
}

VIPAddress Address(unsigned a, unsigned b, unsigned c, unsigned d) {
  return VIPAddress::FromIPv4(Raw(a, b, c, d));
}

VIPAddress IP(const char* text) {
  return *VIPAddress::Parse(text);
}

VIPRange Range(const char* from, const char* till) {
  return VIPRange{IP(from), IP(till)};
}

// The test's clock: tests move it by hand.
std::uint32_t testNow = 1000000;
std::uint32_t TestClock() {
  return testNow;
}

TEST(ReadIPListTest, ReadsAddressesRangesAndComments) {
  struct Case {
    std::string text;
    std::vector<VIPRange> ranges;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {"10.0.0.1\r\n", {{Address(10, 0, 0, 1), Address(10, 0, 0, 1)}}},
      {"10.0.0.1", {{Address(10, 0, 0, 1), Address(10, 0, 0, 1)}}},
      {"10.0.0.1 - 10.0.0.255 ; office\r\n", {{Address(10, 0, 0, 1), Address(10, 0, 0, 255)}}},
      {"\t 10.0.0.1-10.0.0.1", {{Address(10, 0, 0, 1), Address(10, 0, 0, 1)}}},
      {"[192.0.2.7]\r\n", {{Address(192, 0, 2, 7), Address(192, 0, 2, 7)}}},
      {"; only a comment\r\n% another\r\n- and a third\r\n", {}},
      {"192.0.2.1 % home\r\n192.0.2.9 - my server\r\n",
       {{Address(192, 0, 2, 1), Address(192, 0, 2, 1)},
        {Address(192, 0, 2, 9), Address(192, 0, 2, 9)}}},
      {"192.0.2.1\n192.0.2.2\n",
       {{Address(192, 0, 2, 1), Address(192, 0, 2, 1)},
        {Address(192, 0, 2, 2), Address(192, 0, 2, 2)}}},
      // Networks in CIDR form, and IPv6 in every form an IPv4 entry may take.
      {"10.1.0.0/16\r\n", {Range("10.1.0.0", "10.1.255.255")}},
      {"10.1.2.3/24 ; the host bits are dropped\r\n", {Range("10.1.2.0", "10.1.2.255")}},
      {"192.0.2.7/32\r\n", {Range("192.0.2.7", "192.0.2.7")}},
      {"2001:db8::1\r\n", {Range("2001:db8::1", "2001:db8::1")}},
      {"[2001:DB8::1] % bracketed, upper case\r\n", {Range("2001:db8::1", "2001:db8::1")}},
      {"2001:db8::/32 ; a whole site\r\n",
       {Range("2001:db8::", "2001:db8:ffff:ffff:ffff:ffff:ffff:ffff")}},
      {" \t2001:db8:1:2::/64\r\n", {Range("2001:db8:1:2::", "2001:db8:1:2:ffff:ffff:ffff:ffff")}},
      {"2001:db8::1/128\r\n", {Range("2001:db8::1", "2001:db8::1")}},
      {"2001:db8::1 - 2001:db8::ff - from one to the other\r\n",
       {Range("2001:db8::1", "2001:db8::ff")}},
      {"::1\r\n::/0\r\n::/96\r\n",
       {Range("::1", "::1"), Range("::", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"),
        Range("::", "::ffff:ffff")}},
      {"::ffff:192.0.2.9\r\n", {Range("192.0.2.9", "192.0.2.9")}},  // a mapped address is IPv4
      {"10.0.0.1\r\n2001:db8::/48 - the office\r\n10.0.0.0/8\r\n",
       {Range("10.0.0.1", "10.0.0.1"), Range("2001:db8::", "2001:db8:0:ffff:ffff:ffff:ffff:ffff"),
        Range("10.0.0.0", "10.255.255.255")}},
  };
  for (const Case& c : cases) {
    std::size_t errorPosition = 99;
    const std::optional<VIPRangeList> list = ReadIPList(c.text, errorPosition);
    ASSERT_TRUE(list.has_value()) << c.text << " refused at " << errorPosition;
    EXPECT_EQ(*list, c.ranges) << c.text;
  }
}

TEST(ReadIPListTest, RefusesMalformedTextsAtTheFault) {
  struct Case {
    std::string text;
    std::size_t position;
  };
  const std::vector<Case> cases = {
      {"10.0.0.1\r\n\r\n10.0.0.2\r\n", 10},  // an empty line between two addresses
      {"10.0.0.1\r\n   \r\n", 10},           // a line of blanks only
      {"10.0.0.9 - 10.0.0.1\r\n", 10},       // the range runs backwards
      {"10.0.0.1\r\nhost.example\r\n", 10},  // a name is no address
      {"10.0.0.1 10.0.0.2\r\n", 9},          // two addresses without '-'
      {"300.0.0.1\r\n", 0},                  // an octet out of range
      {"10.0.0.1\r\n  [10.0.0.2\r\n", 12},   // an unclosed bracket
      {"10.0.0.0/33\r\n", 9},                // a prefix longer than the address
      {"10.0.0.0/\r\n", 9},                  // no prefix length
      {"10.0.0.0/08\r\n", 9},                // a leading zero
      {"10.0.0.0/8/8\r\n", 10},              // a second prefix
      {"2001:db8::/129\r\n", 11},
      {"2001:db8::/1234\r\n", 11},
      {"::/80\r\n", 3},         // its end would be the IPv4-mapped ::ffff:255.255.255.255
      {"2001:db8:::1\r\n", 0},  // not an IPv6 address
      {"2001:db8::g\r\n", 10},  // a letter that is no hexadecimal digit
      {"[2001:db8::1\r\n", 0},  // an unclosed bracket
      {"2001:db8::9 - 2001:db8::1\r\n", 13},  // the range runs backwards
      {"10.0.0.1 - 2001:db8::1\r\n", 10},     // a range across the families
      {"2001:db8::1 10.0.0.1\r\n", 12},       // two addresses without '-'
  };
  for (const Case& c : cases) {
    std::size_t errorPosition = 999;
    EXPECT_FALSE(ReadIPList(c.text, errorPosition).has_value()) << c.text;
    EXPECT_EQ(errorPosition, c.position) << c.text;
  }
}

TEST(ReadIPListTest, MarksTheErrorPosition) {
  EXPECT_EQ(MarkIPListError("a\r\n\r\nb", 3), "a\r\n*ERROR*\r\nb");
  EXPECT_EQ(MarkIPListError("ab", 9), "ab*ERROR*");
}

// A list of both families answers for each address by its own family only: an IPv4 range
// holds no IPv6 address however its bytes compare, and the reverse.
TEST(IsInIPListTest, AnswersEachFamilyByItsOwnRanges) {
  std::size_t errorPosition = 0;
  const std::optional<VIPRangeList> list = ReadIPList(
      "10.0.0.0/8\r\n192.0.2.1 - 192.0.2.9\r\n2001:db8:1::/48\r\n2001:db8:2::5\r\n::1\r\n",
      errorPosition);
  ASSERT_TRUE(list.has_value()) << errorPosition;
  struct Case {
    const char* address;
    bool listed;
  };
  const Case cases[] = {
      {"10.0.0.0", true},
      {"10.255.255.255", true},
      {"11.0.0.0", false},
      {"192.0.2.9", true},
      {"192.0.2.10", false},
      {"::ffff:10.1.2.3", true},  // an IPv4 client on a dual-stack socket
      {"2001:db8:1::", true},
      {"2001:db8:1:ffff:ffff:ffff:ffff:ffff", true},
      {"2001:db8:2::", false},
      {"2001:db8:2::5", true},
      {"2001:db8:2::6", false},
      {"::1", true},
      {"127.0.0.1", false},
      {"::a00:1", false},  // the bytes of 10.0.0.1 in the last 32 bits of an IPv6 address
      {"a00::", false},    // ... and in the first
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsInIPList(*list, IP(c.address)), c.listed) << c.address;
  }
}

TEST(IsInIPListTest, HonoursRangeEnds) {
  const VIPRangeList list = {{Address(10, 0, 0, 1), Address(10, 0, 0, 255)}};
  EXPECT_TRUE(IsInIPList(list, Address(10, 0, 0, 7)));
  EXPECT_TRUE(IsInIPList(list, Address(10, 0, 0, 1)));
  EXPECT_TRUE(IsInIPList(list, Address(10, 0, 0, 255)));
  EXPECT_FALSE(IsInIPList(list, Address(10, 0, 1, 7)));
  EXPECT_FALSE(IsInIPList(list, Address(10, 0, 0, 0)));
}

// Every test starts from fresh tables, a settings directory of its own and the test clock.
class VIPListsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VIPLists::close();
    SettingsDirectoryName = base_.string();
    VIPLists::setClock(&TestClock);
    VIPLists::setLocalAddresses({Address(192, 168, 1, 10), IP("2001:db8::10")});
  }
  void TearDown() override {
    VIPLists::close();
    VIPLists::setClock(nullptr);
    SettingsDirectoryName.clear();
  }
  VTempBase base_;
};

TEST_F(VIPListsTest, LocalAndMainDomainAddressesNeedNoLookup) {
  for (const char* address : {"0.0.0.0", "127.0.0.1", "::", "::1"}) {
    EXPECT_TRUE(VIPLists::isLocalIPAddress(IP(address))) << address;
    EXPECT_TRUE(VIPLists::isMainDomainIPAddress(IP(address))) << address;
  }
  EXPECT_TRUE(VIPLists::isLocalIPAddress(Address(192, 168, 1, 10)));
  EXPECT_TRUE(VIPLists::isLocalIPAddress(IP("2001:db8::10")));
  EXPECT_FALSE(VIPLists::isLocalIPAddress(IP("2001:db8::11")));
  EXPECT_FALSE(VIPLists::isLocalIPAddress(Address(127, 0, 0, 2)));
  EXPECT_FALSE(VIPLists::isMainDomainIPAddress(Address(192, 168, 1, 10)));
}

TEST_F(VIPListsTest, AddressZeroIsNeverTrusted) {
  EXPECT_FALSE(VIPLists::isTrustedAddress(VIPAddress()));
  EXPECT_FALSE(VIPLists::isTrustedAddress(VIPAddress::AnyIPv6()));
  EXPECT_TRUE(VIPLists::isTrustedAddress(VIPAddress::LoopbackIPv6()));
  EXPECT_TRUE(VIPLists::isTrustedAddress(Address(127, 0, 0, 1)));
  EXPECT_TRUE(VIPLists::isTrustedAddress(Address(192, 168, 1, 10)));
}

// The listeners' limit per address spares the hosts these lists trust, once the server has
// installed their check.
TEST_F(VIPListsTest, LoopbackAndTrustedHostsAreExemptFromTheListenersAddressLimit) {
  SetTrustedAddressCheck(&VIPLists::isTrustedAddress);
  ASSERT_FALSE(
      VIPLists::setClientHostsText("10.0.0.0 - 10.0.0.255\r\n2001:db8:c::/48\r\n").has_value());
  struct Case {
    const char* address;
    bool exempt;
  };
  const Case cases[] = {
      {"127.0.0.1", true},
      {"127.0.0.2", true},  // the IP lists do not call it local, yet it is
      {"127.255.255.254", true},
      {"::1", true},
      {"192.168.1.10", true},  // this machine's interfaces
      {"2001:db8::10", true},
      {"10.0.0.7", true},  // client hosts
      {"2001:db8:c:ffff::7", true},
      {"10.0.1.7", false},
      {"203.0.113.9", false},
      {"2001:db8:d::7", false},
      {"::ffff:203.0.113.9", false},  // an IPv4 client of a dual-stack socket
      {"0.0.0.0", false},
      {"::", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(IsExemptFromAddressLimit(*VIPAddress::Parse(c.address)), c.exempt) << c.address;
  SetTrustedAddressCheck(nullptr);
  EXPECT_TRUE(IsExemptFromAddressLimit(IP("127.0.0.2")));
  EXPECT_FALSE(IsExemptFromAddressLimit(IP("10.0.0.7")));
}

TEST_F(VIPListsTest, RestoresListsFromTheirFiles) {
  base_.write("ClientHosts.data", "10.0.0.1 - 10.0.0.255 ; the office\r\n[192.0.2.5]\r\n");
  base_.write("BlackListed.data", "198.51.100.0-198.51.100.255\r\n");
  EXPECT_TRUE(VIPLists::restoreSettings());
  EXPECT_TRUE(VIPLists::isClientAddress(Address(10, 0, 0, 7)));
  EXPECT_FALSE(VIPLists::isClientAddress(Address(10, 0, 1, 7)));
  EXPECT_TRUE(VIPLists::isTrustedAddress(Address(192, 0, 2, 5)));
  EXPECT_TRUE(VIPLists::isBlackListedAddress(Address(198, 51, 100, 77)));
  EXPECT_FALSE(VIPLists::isBlackListedAddress(Address(10, 0, 0, 7)));
  EXPECT_FALSE(VIPLists::useRBL());
}

// A list file keeps the text it was given: IPv6 entries next to IPv4 ones are written as
// typed and read back to the same ranges.
TEST_F(VIPListsTest, IPv6EntriesRoundTripThroughTheFiles) {
  const std::string text = "10.0.0.1 - 10.0.0.255 ; the office\r\n2001:db8:c::/48 ; its IPv6\r\n";
  ASSERT_EQ(VIPLists::setClientHostsText(text), std::nullopt);
  ASSERT_EQ(VIPLists::setBlackListedText("2001:db8:bad::1\r\n"), std::nullopt);
  VIPLists::close();
  VIPLists::setLocalAddresses({});
  EXPECT_TRUE(VIPLists::restoreSettings());
  EXPECT_EQ(VIPLists::clientHostsText(), text);
  EXPECT_EQ(base_.read("ClientHosts.data"), text);
  EXPECT_TRUE(VIPLists::isClientAddress(IP("2001:db8:c:1::9")));
  EXPECT_TRUE(VIPLists::isTrustedAddress(IP("2001:db8:c:1::9")));
  EXPECT_FALSE(VIPLists::isClientAddress(IP("2001:db8:d::9")));
  EXPECT_TRUE(VIPLists::isClientAddress(Address(10, 0, 0, 7)));
  EXPECT_TRUE(VIPLists::isBlackListedAddress(IP("2001:db8:bad::1")));
  EXPECT_FALSE(VIPLists::isBlackListedAddress(IP("2001:db8:bad::2")));
}

TEST_F(VIPListsTest, AMalformedFileKeepsTheListInForce) {
  base_.write("ClientHosts.data", "10.0.0.1\r\n");
  ASSERT_TRUE(VIPLists::restoreSettings());
  base_.write("ClientHosts.data", "10.0.0.2\r\n\r\n10.0.0.3\r\n");
  EXPECT_FALSE(VIPLists::restoreSettings());
  EXPECT_TRUE(VIPLists::isClientAddress(Address(10, 0, 0, 1)));
  EXPECT_FALSE(VIPLists::isClientAddress(Address(10, 0, 0, 2)));
}

TEST_F(VIPListsTest, ReplacingAListStoresItsTextOnlyWhenItParses) {
  EXPECT_EQ(VIPLists::setClientHostsText("10.0.0.9\r\n"), std::nullopt);
  EXPECT_TRUE(VIPLists::isClientAddress(Address(10, 0, 0, 9)));
  EXPECT_EQ(VIPLists::clientHostsText(), "10.0.0.9\r\n");
  EXPECT_EQ(VIPLists::setClientHostsText("10.0.0.1\r\n\r\n"), std::optional<std::size_t>(10));
  EXPECT_TRUE(VIPLists::isClientAddress(Address(10, 0, 0, 9)));
  EXPECT_EQ(VIPLists::clientHostsText(), "10.0.0.9\r\n");
}

TEST_F(VIPListsTest, SettingsRoundTripThroughTheirFile) {
  VIPLists::setRBL(true, "rbl.example");
  ASSERT_TRUE(VIPLists::updateSettings().ok());
  VIPLists::setRBL(false, "");
  EXPECT_TRUE(VIPLists::restoreSettings());
  EXPECT_TRUE(VIPLists::useRBL());
  EXPECT_EQ(VIPLists::rblDomain(), "rbl.example");

  base_.write("IPLists.settings", "{ UseRBL = (1, 2); }\n");
  EXPECT_FALSE(VIPLists::restoreSettings());
  base_.write("IPLists.settings", "not a dictionary {");
  EXPECT_FALSE(VIPLists::restoreSettings());
}

TEST_F(VIPListsTest, TemporaryClientTrustFollowsItsSessions) {
  const VIPAddress client = Address(192, 0, 2, 5);
  EXPECT_FALSE(VIPLists::isTrustedAddress(client));

  // A session end without a login creates nothing.
  VIPLists::addTempIP(client, false);
  EXPECT_FALSE(VIPLists::isTempClient(client));

  // Two sessions: the first logout keeps the trust open for as long as the second lasts.
  VIPLists::addTempIP(client, true);
  VIPLists::addTempIP(client, true);
  testNow += 100000;
  EXPECT_TRUE(VIPLists::isTrustedAddress(client));
  VIPLists::addTempIP(client, false);
  testNow += 1000;
  EXPECT_TRUE(VIPLists::isTrustedAddress(client));

  // The last logout leaves 60 seconds of trust.
  VIPLists::addTempIP(client, false);
  testNow += VIPLists::kTempClientSeconds;
  EXPECT_TRUE(VIPLists::isTrustedAddress(client));
  testNow += 1;
  EXPECT_FALSE(VIPLists::isTrustedAddress(client));

  // A late second logout brings nothing back.
  VIPLists::addTempIP(client, false);
  EXPECT_FALSE(VIPLists::isTempClient(client));
}

TEST_F(VIPListsTest, AnIPv6TemporaryClientIsTrustedAsItself) {
  const VIPAddress client = IP("2001:db8:5::7");
  VIPLists::addTempIP(client, true);
  EXPECT_TRUE(VIPLists::isTrustedAddress(client));
  EXPECT_FALSE(VIPLists::isTempClient(IP("2001:db8:5::8")));
  EXPECT_FALSE(VIPLists::isTempClient(Address(0, 0, 0, 0)));
  VIPLists::addTempIP(client, false);
  testNow += VIPLists::kTempClientSeconds + 1;
  EXPECT_FALSE(VIPLists::isTrustedAddress(client));
}

TEST_F(VIPListsTest, LocalAndClientHostsAreNeverEntered) {
  ASSERT_EQ(VIPLists::setClientHostsText("10.0.0.1\r\n"), std::nullopt);
  VIPLists::addTempIP(Address(10, 0, 0, 1), true);
  VIPLists::addTempIP(Address(127, 0, 0, 1), true);
  VIPLists::addTempIP(VIPAddress(), true);
  VIPLists::addTempIP(VIPAddress::LoopbackIPv6(), true);
  EXPECT_FALSE(VIPLists::isTempClient(Address(10, 0, 0, 1)));
  EXPECT_FALSE(VIPLists::isTempClient(Address(127, 0, 0, 1)));
  EXPECT_FALSE(VIPLists::isTempClient(VIPAddress()));
  EXPECT_FALSE(VIPLists::isTempClient(VIPAddress::LoopbackIPv6()));
}

TEST_F(VIPListsTest, AFullTableTakesNobodyUntilAnEntryExpires) {
  for (std::uint32_t i = 0; i < VIPLists::kTempClientsMax; ++i) {
    VIPLists::addTempIP(Address(198, 18, 0, 1 + i), true);
  }
  const VIPAddress late = Address(198, 19, 0, 1);
  VIPLists::addTempIP(late, true);
  EXPECT_FALSE(VIPLists::isTempClient(late));

  VIPLists::addTempIP(Address(198, 18, 0, 1), false);
  testNow += VIPLists::kTempClientSeconds + 1;
  VIPLists::addTempIP(late, true);
  EXPECT_TRUE(VIPLists::isTempClient(late));
  EXPECT_TRUE(VIPLists::isTempClient(Address(198, 18, 0, 2)));
}

// Points the resolver at a fake name server for the life of the object.
class VResolverAt {
 public:
  explicit VResolverAt(const VFakeNameServer& dns) {
    VSettings resolver;
    resolver.addArray({VSettingsValue(dns.address())}, VDNR::keyDNSServers);
    EXPECT_TRUE(VDNR::setSettings(resolver));
    VDNR::setAttemptTimeout(std::chrono::seconds(5));  // no answer in a test is a fault
    VDNR::initialize();
  }
  ~VResolverAt() {
    VDNR::close();
    VSettings defaults;
    defaults.addArray({}, VDNR::keyDNSServers);
    defaults.addTimeDelta(VDNR::kDefaultTimeoutSeconds, VDNR::keyDNSTimeout);
    EXPECT_TRUE(VDNR::setSettings(defaults));
  }
};

// The DNS black list asks the reversed name under its domain and lists only 127.0.0.2.
TEST_F(VIPListsTest, DNSBlackListAnswersDecide) {
  VFakeNameServer dns;
  dns.set("1.2.0.192.rbl.example", {{Raw(127, 0, 0, 2)}, {}});
  dns.set("2.2.0.192.rbl.example", {{Raw(127, 0, 0, 3)}, {}});
  VResolverAt resolver(dns);

  EXPECT_FALSE(VIPLists::isBlackListedAddress(Address(192, 0, 2, 1)));  // the switch is off
  EXPECT_EQ(dns.questions(), 0);
  VIPLists::setRBL(true, "rbl.example");
  EXPECT_TRUE(VIPLists::isBlackListedAddress(Address(192, 0, 2, 1)));
  EXPECT_FALSE(VIPLists::isBlackListedAddress(Address(192, 0, 2, 2)));
  EXPECT_FALSE(VIPLists::isBlackListedAddress(Address(192, 0, 2, 3)));  // no such name
  const std::vector<std::string> asked = dns.askedNames();
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked.front(), "1.2.0.192.rbl.example");
}

// An IPv6 client is asked about by its 32 nibbles, last first (RFC 5782), under the domain.
TEST_F(VIPListsTest, DNSBlackListAsksAboutAnIPv6ClientInNibbleForm) {
  const std::string listed =
      "1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.2.0.0.0.0.0.0.0.8.b.d.0.1.0.0.2.rbl.example";
  const std::string clean =
      "2.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.2.0.0.0.0.0.0.0.8.b.d.0.1.0.0.2.rbl.example";
  EXPECT_EQ(iplists::RBLQueryName(IP("2001:db8:0:2::1"), "rbl.example"), listed);
  EXPECT_EQ(iplists::RBLQueryName(Address(192, 0, 2, 1), "rbl.example"), "1.2.0.192.rbl.example");
  VFakeNameServer dns;
  dns.set(listed, {{Raw(127, 0, 0, 2)}, {}});
  dns.set(clean, {{Raw(127, 0, 0, 4)}, {}});
  VResolverAt resolver(dns);
  VIPLists::setRBL(true, "rbl.example");
  EXPECT_TRUE(VIPLists::isBlackListedAddress(IP("2001:db8:0:2::1")));
  EXPECT_FALSE(VIPLists::isBlackListedAddress(IP("2001:db8:0:2::2")));
  const std::vector<std::string> asked = dns.askedNames();
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked.front(), listed);
  EXPECT_EQ(asked.back(), clean);
}

TEST_F(VIPListsTest, MainDomainAddressesComeFromItsName) {
  VFakeNameServer dns;
  dns.set("main.test", {{Raw(192, 0, 2, 44), Raw(192, 0, 2, 45)}, {}});
  dns.set("moved.test", {{Raw(192, 0, 2, 46)}, {}});
  VResolverAt resolver(dns);
  const std::string savedName = ServerDomainName;

  ServerDomainName = "main.test";
  VIPLists::updateMainDomainIPAddresses();
  EXPECT_TRUE(VIPLists::isMainDomainIPAddress(Address(192, 0, 2, 45)));
  EXPECT_FALSE(VIPLists::isMainDomainIPAddress(Address(192, 0, 2, 46)));

  // A failed lookup keeps what was known.
  ServerDomainName = "unknown.test";
  VIPLists::updateMainDomainIPAddresses();
  EXPECT_TRUE(VIPLists::isMainDomainIPAddress(Address(192, 0, 2, 44)));

  ServerDomainName = "moved.test";
  VIPLists::updateMainDomainIPAddressesLater();
  EXPECT_TRUE(
      nettest::WaitUntil([] { return VIPLists::isMainDomainIPAddress(Address(192, 0, 2, 46)); }));
  EXPECT_FALSE(VIPLists::isMainDomainIPAddress(Address(192, 0, 2, 44)));
  VIPLists::close();  // joins the lookup thread
  ServerDomainName = savedName;
}

}  // namespace
