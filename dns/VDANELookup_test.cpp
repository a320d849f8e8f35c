// The DANE outlook of an SMTP server, through the fake name server playing a validating
// resolver: which answers make DANE apply, which leave it off, and which defer delivery.

#include "dns/VDANELookup.h"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/VSettings.h"
#include "dns/VDNSServers.h"
#include "dns/VFakeNameServer.h"

namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kAddress = 0xC0000201;  // 192.0.2.1

std::vector<std::uint8_t> EERecord(std::uint8_t fill) {
  std::vector<std::uint8_t> data{3, 1, 1};
  data.resize(3 + 32, fill);
  return data;
}

std::vector<VDNSServer> ServersOf(const VFakeNameServer& dns) {
  return {*ParseDNSServer(dns.address())};
}

TEST(VDANELookupTest, HostOutlookFollowsTheResolversVerdicts) {
  VFakeNameServer dns;
  auto host = [&dns](const std::string& name, bool secure) {
    dns.set(name, {{kAddress}, {}});
    if (secure) {
      dns.markSecure(name);
    }
  };
  auto tlsa = [&dns](const std::string& server, std::vector<std::vector<std::uint8_t>> records,
                     bool secure) {
    const std::string name = "_25._tcp." + server;
    dns.setTLSA(name, std::move(records));
    if (secure) {
      dns.markSecure(name);
    }
  };
  host("dane.test", true);
  tlsa("dane.test", {EERecord(0xAA), EERecord(0xBB)}, true);
  host("unsigned.test", false);
  tlsa("unsigned.test", {EERecord(0xAA)}, false);
  host("nodane.test", true);
  dns.markSecure("_25._tcp.nodane.test");  // NXDOMAIN with AD: secure denial
  host("unsignedtlsa.test", true);
  tlsa("unsignedtlsa.test", {EERecord(0xAA)}, false);
  host("bogustlsa.test", true);
  dns.markBogus("_25._tcp.bogustlsa.test");
  dns.markBogus("bogus.test");
  host("silent.test", true);
  dns.silence("_25._tcp.silent.test");
  host("malformed.test", true);
  tlsa("malformed.test", {EERecord(0xAA), {3, 1, 1, 0}}, true);
  host("big.test", true);
  tlsa("big.test", {EERecord(0x11)}, true);
  dns.truncate("_25._tcp.big.test");  // the answer comes whole over TCP only
  host("target.hosting.test", true);
  tlsa("target.hosting.test", {EERecord(0xCC)}, true);
  dns.setCNAME("alias.test", "target.hosting.test");
  dns.markSecure("alias.test");
  host("plain.hosting.test", true);
  dns.setCNAME("alias2.test", "plain.hosting.test");
  dns.markSecure("alias2.test");
  dns.markSecure("_25._tcp.plain.hosting.test");
  tlsa("alias2.test", {EERecord(0xDD)}, true);

  struct Case {
    const char* host;
    VDANEStatus status;
    std::size_t records;
    std::size_t malformed;
    const char* tlsaName;  // where records were found, for kSecure
  };
  const Case cases[] = {
      {"dane.test", VDANEStatus::kSecure, 2, 0, "_25._tcp.dane.test"},
      {"unsigned.test", VDANEStatus::kInsecure, 0, 0, ""},
      {"nodane.test", VDANEStatus::kSecureDenial, 0, 0, ""},
      {"unsignedtlsa.test", VDANEStatus::kInsecure, 0, 0, ""},
      {"bogustlsa.test", VDANEStatus::kBogus, 0, 0, ""},
      {"bogus.test", VDANEStatus::kBogus, 0, 0, ""},
      {"silent.test", VDANEStatus::kBogus, 0, 0, ""},
      {"malformed.test", VDANEStatus::kSecure, 1, 1, "_25._tcp.malformed.test"},
      {"big.test", VDANEStatus::kSecure, 1, 0, "_25._tcp.big.test"},
      {"alias.test", VDANEStatus::kSecure, 1, 0, "_25._tcp.target.hosting.test"},
      {"alias2.test", VDANEStatus::kSecure, 1, 0, "_25._tcp.alias2.test"},
  };
  const std::vector<VDNSServer> resolvers = ServersOf(dns);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    const VDANEHostResult result = VDANELookup::LookupHost(resolvers, c.host, 25, 300ms);
    EXPECT_EQ(result.status, c.status) << result.detail;
    EXPECT_EQ(result.records.size(), c.records);
    EXPECT_EQ(result.malformedRecords, c.malformed);
    if (c.status == VDANEStatus::kSecure) {
      EXPECT_EQ(result.tlsaName, c.tlsaName);
    }
  }
  EXPECT_GT(dns.tcpQuestions(), 0);  // big.test's records, asked again over TCP
  // The address records of an unsigned host are not secure: its TLSA records are not asked.
  for (const std::string& asked : dns.askedNames()) {
    EXPECT_NE(asked, "_25._tcp.unsigned.test");
  }
  // The records read back as they were published, in order.
  const VDANEHostResult dane = VDANELookup::LookupHost(resolvers, "dane.test", 25, 300ms);
  ASSERT_EQ(dane.records.size(), 2u);
  EXPECT_EQ(dane.records[1].data, std::vector<std::uint8_t>(32, 0xBB));
  const VDANEHostResult alias = VDANELookup::LookupHost(resolvers, "alias.test", 25, 300ms);
  EXPECT_EQ(alias.hostNames, (std::vector<std::string>{"target.hosting.test", "alias.test"}));
}

TEST(VDANELookupTest, ResolversComeFromTheMainSettingsAndAreOffWithout) {
  EXPECT_EQ(VDANELookup::LookupHost({}, "dane.test", 25, 100ms).status, VDANEStatus::kOff);
  VSettings settings;
  settings.addString("127.0.0.1:5353, [::1]:53", VDANELookup::keyDNSSECValidatingResolvers);
  ASSERT_TRUE(VDANELookup::SetSettings(settings));
  EXPECT_EQ(VDANELookup::Resolvers().size(), 2u);
  EXPECT_TRUE(VDANELookup::IsEnabled());
  VSettings bad;
  bad.addString("127.0.0.1 nowhere", VDANELookup::keyDNSSECValidatingResolvers);
  EXPECT_FALSE(VDANELookup::SetSettings(bad));
  EXPECT_EQ(VDANELookup::Resolvers().size(), 2u);  // the old list stays
  VSettings written;
  VDANELookup::GetSettings(written);
  const VSettingsValue* value = written.find(VDANELookup::keyDNSSECValidatingResolvers);
  ASSERT_NE(value, nullptr);
  ASSERT_NE(value->asArray(), nullptr);
  EXPECT_EQ(*value->asArray(), (VSettingsArray{"127.0.0.1:5353", "::1"}));
  VSettings empty;
  empty.addArray({}, VDANELookup::keyDNSSECValidatingResolvers);
  ASSERT_TRUE(VDANELookup::SetSettings(empty));
  EXPECT_FALSE(VDANELookup::IsEnabled());
}

}  // namespace
