// The resolver's AAAA, SRV and PTR lookups: through the table-driven fake name server the other
// layers' tests use, and through scripted answers for records that server never sends.

#include "net/VDNR.h"

#include <arpa/inet.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "net/VDNRTestSupport.h"
#include "net/VDNSTestSupport.h"
#include "tests/support/VFakeNameServer.h"

namespace {

using namespace dnrtest;

// One "priority weight port target;" group per record, with an empty target written as "."; e.g.
// {0, 1, 993, "mail.example.test"} gives "0 1 993 mail.example.test;". An empty list gives "".
std::string Describe(const std::vector<VDNSSRVRecord>& records) {
  std::string text;
  for (const VDNSSRVRecord& record : records) {
    text += std::to_string(record.priority) + " " + std::to_string(record.weight) + " " +
            std::to_string(record.port) + " " + (record.target.empty() ? "." : record.target) + ";";
  }
  return text;
}

// Joins names with a ";" after each, so an empty list gives "" and compares equal to the expected
// text of a name that has no records.
std::string Describe(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) {
    text += name + ";";
  }
  return text;
}

TEST_F(VDNRTest, SRVAndPTRLookupsThroughTheFakeNameServer) {
  VFakeNameServer dns;
  dns.setSRV("_imaps._tcp.example.test",
             {{0, 1, 993, "mail.example.test"}, {10, 5, 8993, "backup.example.test"}});
  dns.setSRV("_pop3._tcp.example.test", {{0, 0, 0, "."}});
  // A TXT record makes the name exist without an SRV record, so its lookup succeeds with an empty
  // list instead of failing with "host name is unknown".
  dns.setTXT("_imap._tcp.example.test", {{"not a service"}});
  dns.setPTR("4.2.0.192.in-addr.arpa", {"mail.example.test"});
  dns.setTXT("5.2.0.192.in-addr.arpa", {{"a name without PTR"}});
  // The silenced names are the ones whose cases expect "DNS transaction timeout".
  dns.silence("_silent._tcp.example.test");
  dns.silence("6.2.0.192.in-addr.arpa");
  useServers({dns.address()});

  struct Case {
    std::string name;
    std::string expected;  // the records, or the error text
    bool fails;
  };
  const Case services[] = {
      {"_imaps._tcp.example.test", "0 1 993 mail.example.test;10 5 8993 backup.example.test;",
       false},
      {"_pop3._tcp.example.test", "0 0 0 .;", false},  // the service is not offered
      {"_imap._tcp.example.test", "", false},          // the name exists, no SRV record
      {"_submission._tcp.example.test", "host name is unknown", true},
      {"_silent._tcp.example.test", "DNS transaction timeout", true},
      {"bad name.test", "bad host name", true},
  };
  for (const Case& c : services) {
    const bool timesOut = c.expected == "DNS transaction timeout";
    // Time-out cases use 100 ms attempts, so their three attempts end in well under a second. The
    // others get 5 s, so a slow answer is not counted as a time-out.
    VDNR::setAttemptTimeout(timesOut ? std::chrono::milliseconds(100) : std::chrono::seconds(5));
    VResult<std::vector<VDNSSRVRecord>> records = VDNR::searchSRVRecords(c.name);
    // ASSERT rather than EXPECT, so value() is never read from a failed result.
    ASSERT_EQ(records.ok(), !c.fails) << c.name;
    EXPECT_EQ(c.fails ? std::string(records.status().text()) : Describe(records.value()),
              c.expected)
        << c.name;
  }
  struct PointerCase {
    std::uint32_t address;
    std::string expected;
    bool fails;
  };
  const PointerCase pointers[] = {
      {Address(192, 0, 2, 4), "mail.example.test;", false},
      {Address(192, 0, 2, 5), "", false},
      {Address(192, 0, 2, 7), "host name is unknown", true},
      {Address(192, 0, 2, 6), "DNS transaction timeout", true},
  };
  for (const PointerCase& c : pointers) {
    const bool timesOut = c.expected == "DNS transaction timeout";
    VDNR::setAttemptTimeout(timesOut ? std::chrono::milliseconds(100) : std::chrono::seconds(5));
    VResult<std::vector<std::string>> names = VDNR::searchPTRRecords(c.address);
    ASSERT_EQ(names.ok(), !c.fails) << c.expected;
    EXPECT_EQ(c.fails ? std::string(names.status().text()) : Describe(names.value()), c.expected);
  }
  const std::vector<std::string> asked = dns.askedNames();
  EXPECT_NE(std::find(asked.begin(), asked.end(), "4.2.0.192.in-addr.arpa"), asked.end());
}

// Writes each address as inet_ntop's compressed text followed by ";".
std::string Describe(const std::vector<VIPv6Address>& addresses) {
  std::string text;
  for (const VIPv6Address& address : addresses) {
    char buffer[INET6_ADDRSTRLEN] = "";
    inet_ntop(AF_INET6, address.data(), buffer, sizeof buffer);
    text += std::string(buffer) + ";";
  }
  return text;
}

TEST_F(VDNRTest, AAAAAndReverseNameLookupsThroughTheFakeNameServer) {
  VFakeNameServer dns;
  dns.setAAAA("mail.example.test", {"2001:db8::25", "2001:db8:0:1::26"});
  dns.set("v4only.example.test", {{Address(192, 0, 2, 1)}, {}});
  dns.silence("silent.example.test");
  // The ip6.arpa name of 2001:db8::1: all 32 hex digits of the address, lowest digit first.
  const std::string reverse6 =
      "1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.b.d.0.1.0.0.2.ip6.arpa";
  dns.setPTR(reverse6, {"mail.example.test", "alias.example.test"});
  dns.setPTR("4.2.0.192.in-addr.arpa", {"mail.example.test"});
  useServers({dns.address()});

  struct Case {
    std::string name;
    std::string expected;  // the addresses, or the error text
    bool fails;
  };
  const Case addresses[] = {
      {"mail.example.test", "2001:db8::25;2001:db8:0:1::26;", false},
      {"v4only.example.test", "", false},        // exists, no AAAA record
      {"2001:db8::99", "2001:db8::99;", false},  // a literal: no query
      {"missing.example.test", "host name is unknown", true},
      {"silent.example.test", "DNS transaction timeout", true},
      {"bad name.test", "bad host name", true},
  };
  for (const Case& c : addresses) {
    const bool timesOut = c.expected == "DNS transaction timeout";
    VDNR::setAttemptTimeout(timesOut ? std::chrono::milliseconds(100) : std::chrono::seconds(5));
    VResult<std::vector<VIPv6Address>> found = VDNR::searchAddress6(c.name, 10);
    ASSERT_EQ(found.ok(), !c.fails) << c.name;
    EXPECT_EQ(c.fails ? std::string(found.status().text()) : Describe(found.value()), c.expected)
        << c.name;
  }
  VDNR::setAttemptTimeout(std::chrono::seconds(5));
  // A limit of 1 keeps only the first address in answer order.
  EXPECT_EQ(Describe(VDNR::searchAddress6("mail.example.test", 1).value()), "2001:db8::25;");
  const std::vector<std::string> asked = dns.askedNames();
  // The literal was answered without any query reaching the server.
  EXPECT_EQ(std::find(asked.begin(), asked.end(), "2001:db8::99"), asked.end());

  const Case pointers[] = {
      {reverse6, "mail.example.test;alias.example.test;", false},
      {"4.2.0.192.in-addr.arpa", "mail.example.test;", false},
      {"2.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.b.d.0.1.0.0.2.ip6.arpa",
       "host name is unknown", true},
      {"bad..in-addr.arpa", "bad host name", true},
  };
  // The attempt time-out stays at the 5 s set above, since no case here times out.
  for (const Case& c : pointers) {
    VResult<std::vector<std::string>> names = VDNR::searchPTRRecords(std::string_view(c.name));
    ASSERT_EQ(names.ok(), !c.fails) << c.name;
    EXPECT_EQ(c.fails ? std::string(names.status().text()) : Describe(names.value()), c.expected)
        << c.name;
  }
}

// A scripted server sends hand-built records the table-driven server never produces. These cover
// CNAME chains (type 5), short SRV (33) and AAAA (28) data, and a PTR (12) naming the root.
TEST_F(VDNRTest, SRVAndPTRAnswersAreReadWhateverTheServerSends) {
  // SRV data: priority, weight, port, then the target.
  auto srv = [](std::uint16_t port, std::string_view target) {
    // Priority and weight are both 0, so a record described through Describe reads "0 0 port
    // target;".
    Bytes data;
    TestAppend16(data, 0);
    TestAppend16(data, 0);
    TestAppend16(data, port);
    const Bytes name = TestWireName(target);
    data.insert(data.end(), name.begin(), name.end());
    return data;
  };
  // Record data lengths are chosen on purpose: three bytes is too short for SRV, one zero byte is
  // the root name, and four bytes is short of AAAA's sixteen. Records owned by stranger.test lie
  // off the asked name's chain.
  const std::vector<std::pair<std::string, std::vector<VTestRecord>>> scripts = {
      {"_imap._tcp.alias.test",
       {{"_imap._tcp.alias.test", 5, TestWireName("real.test")},
        {"real.test", 33, srv(143, "mail.test")},
        {"stranger.test", 33, srv(25, "forged.test")}}},
      {"_short._tcp.test", {{"_short._tcp.test", 33, Bytes{0, 0, 0}}}},
      {"1.2.0.192.in-addr.arpa", {{"1.2.0.192.in-addr.arpa", 12, Bytes{0}}}},
      {"short6.test", {{"short6.test", 28, Bytes{0x20, 0x01, 0x0d, 0xb8}}}},
      {"alias6.test",
       {{"alias6.test", 5, TestWireName("real6.test")},
        {"real6.test", 28, Bytes{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
        {"stranger.test", 28, Bytes{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}}}},
  };
  // Names that are not in the scripts get no reply at all.
  VScriptedNameServer server([&scripts](const Bytes& query) {
    for (const auto& [name, records] : scripts) {
      if (name == ReadQuestion(query).name) {
        return std::vector<VReply>{{Answer(query, kTestFlagsAnswer, records)}};
      }
    }
    return std::vector<VReply>{};
  });
  useServers({server.address()});
  // The CNAME leads from _imap._tcp.alias.test to real.test, so only real.test's record is
  // returned. The forged stranger.test record is dropped, giving "0 0 143 mail.test;".
  VResult<std::vector<VDNSSRVRecord>> chained = VDNR::searchSRVRecords("_imap._tcp.alias.test");
  ASSERT_TRUE(chained.ok()) << chained.status().text();
  EXPECT_EQ(Describe(chained.value()), "0 0 143 mail.test;");
  EXPECT_EQ(VDNR::searchSRVRecords("_short._tcp.test").status().text(),
            std::string("bad SRV record format"));
  // A PTR record naming the root names no host.
  EXPECT_EQ(VDNR::searchPTRRecords(Address(192, 0, 2, 1)).status().text(),
            std::string("bad PTR record format"));
  EXPECT_EQ(ReverseAddressName(Address(10, 20, 30, 40)), "40.30.20.10.in-addr.arpa");
  // An AAAA record of other than 16 bytes is refused; only the asked name's chain counts.
  EXPECT_EQ(VDNR::searchAddress6("short6.test", 10).status().text(),
            std::string("bad AAAA record format"));
  VResult<std::vector<VIPv6Address>> chained6 = VDNR::searchAddress6("alias6.test", 10);
  ASSERT_TRUE(chained6.ok()) << chained6.status().text();
  // alias6.test leads to real6.test, whose address ends in 1; stranger.test's address ending in 2
  // is left out.
  EXPECT_EQ(Describe(chained6.value()), "2001:db8::1;");
}

}  // namespace
