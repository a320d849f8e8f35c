// The resolver's AAAA, SRV and PTR lookups: through the table-driven fake name server the other
// layers' tests use, and through scripted answers for records that server never sends.

#include "dns/VDNR.h"

#include <arpa/inet.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dns/VDNRTestSupport.h"
#include "dns/VDNSTestSupport.h"
#include "dns/VFakeNameServer.h"

namespace {

using namespace dnrtest;

// Each record becomes "priority weight port target;", in answer order, with an empty target
// printed as ".". For example, {0, 1, 993, mail.example.test} gives "0 1 993 mail.example.test;".
std::string Describe(const std::vector<VDNSSRVRecord>& records) {
  std::string text;
  for (const VDNSSRVRecord& record : records) {
    text += std::to_string(record.priority) + " " + std::to_string(record.weight) + " " +
            std::to_string(record.port) + " " + (record.target.empty() ? "." : record.target) + ";";
  }
  return text;
}

// Each name is followed by ";", so an empty list describes as "" and success-without-records can
// be compared as text.
std::string Describe(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) {
    text += name + ";";
  }
  return text;
}

TEST_F(VDNRTest, SRVAndPTRLookupsThroughTheFakeNameServer) {
  VFakeNameServer dns;
  // The records are stored in this order, and the expected text requires the lookup to keep it.
  dns.setSRV("_imaps._tcp.example.test",
             {{0, 1, 993, "mail.example.test"}, {10, 5, 8993, "backup.example.test"}});
  dns.setSRV("_pop3._tcp.example.test", {{0, 0, 0, "."}});
  // This name has only a TXT record: it exists but has no SRV, so the lookup must succeed with an
  // empty list rather than fail.
  dns.setTXT("_imap._tcp.example.test", {{"not a service"}});
  dns.setPTR("4.2.0.192.in-addr.arpa", {"mail.example.test"});
  dns.setTXT("5.2.0.192.in-addr.arpa", {{"a name without PTR"}});
  // A silenced name is never answered, so its lookup can only end by time-out.
  dns.silence("_silent._tcp.example.test");
  dns.silence("6.2.0.192.in-addr.arpa");
  useServers({dns.address()});

  struct Case {
    std::string name;
    std::string expected;  // the records, or the error text
    bool fails;
  };
  // expected is the Describe text for a success and the status text for a failure. "0 0 0 .;"
  // shows that a record with the root target is returned as a record, not dropped.
  const Case services[] = {
      {"_imaps._tcp.example.test", "0 1 993 mail.example.test;10 5 8993 backup.example.test;",
       false},
      {"_pop3._tcp.example.test", "0 0 0 .;", false},  // the service is not offered
      {"_imap._tcp.example.test", "", false},          // the name exists, no SRV record
      {"_submission._tcp.example.test", "host name is unknown", true},
      {"_silent._tcp.example.test", "DNS transaction timeout", true},
      {"bad\tname.test", "bad host name", true},
  };
  for (const Case& c : services) {
    // Only the case that must time out gets 100 ms, which keeps the test short. Every other case
    // resets to 5 s, because a previous case may have left the short time-out in place.
    const bool timesOut = c.expected == "DNS transaction timeout";
    VDNR::setAttemptTimeout(timesOut ? std::chrono::milliseconds(100) : std::chrono::seconds(5));
    VResult<std::vector<VDNSSRVRecord>> records = VDNR::searchSRVRecords(c.name);
    // ASSERT stops the loop when success differs from what is expected, so value() is never read
    // from a failure.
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
  // Under 192.0.2.*, address 4 has a PTR record, 5 only TXT (empty list), 7 is unknown, and 6 is
  // silenced.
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

// inet_ntop gives the compressed text, so 16 bytes ending in 0x25 after 2001:db8 describe as
// "2001:db8::25;".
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
  // These are the 32 nibbles of 2001:db8::1 in reverse order, ending in ip6.arpa.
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
  // v4only.example.test has A records only, so AAAA yields an empty list, not an error. The
  // literal must come back unchanged with no query.
  const Case addresses[] = {
      {"mail.example.test", "2001:db8::25;2001:db8:0:1::26;", false},
      {"v4only.example.test", "", false},        // exists, no AAAA record
      {"2001:db8::99", "2001:db8::99;", false},  // a literal: no query
      {"missing.example.test", "host name is unknown", true},
      {"silent.example.test", "DNS transaction timeout", true},
      {"bad\tname.test", "bad host name", true},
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
  // A cap of 1 keeps only the first AAAA address in answer order.
  EXPECT_EQ(Describe(VDNR::searchAddress6("mail.example.test", 1).value()), "2001:db8::25;");
  const std::vector<std::string> asked = dns.askedNames();
  // The literal never reached the server, confirming that it bypassed the query.
  EXPECT_EQ(std::find(asked.begin(), asked.end(), "2001:db8::99"), asked.end());

  // Here the PTR names are given as text. The nibble name for 2001:db8::2 has no record, and the
  // empty label in "bad..in-addr.arpa" fails the name check before any query.
  const Case pointers[] = {
      {reverse6, "mail.example.test;alias.example.test;", false},
      {"4.2.0.192.in-addr.arpa", "mail.example.test;", false},
      {"2.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.b.d.0.1.0.0.2.ip6.arpa",
       "host name is unknown", true},
      {"bad..in-addr.arpa", "bad host name", true},
  };
  for (const Case& c : pointers) {
    // The explicit string_view selects the overload that queries the name as given, rather than
    // one that builds a reverse name.
    VResult<std::vector<std::string>> names = VDNR::searchPTRRecords(std::string_view(c.name));
    ASSERT_EQ(names.ok(), !c.fails) << c.name;
    EXPECT_EQ(c.fails ? std::string(names.status().text()) : Describe(names.value()), c.expected)
        << c.name;
  }
}

TEST_F(VDNRTest, SRVAndPTRAnswersAreReadWhateverTheServerSends) {
  // SRV data: priority, weight, port, then the target.
  auto srv = [](std::uint16_t port, std::string_view target) {
    Bytes data;
    TestAppend16(data, 0);
    TestAppend16(data, 0);
    TestAppend16(data, port);
    const Bytes name = TestWireName(target);
    data.insert(data.end(), name.begin(), name.end());
    return data;
  };
  // The type numbers are the standard DNS ones: 5 CNAME, 33 SRV, 12 PTR, 28 AAAA. The
  // stranger.test records sit outside the CNAME chain from the asked name, so they must be
  // ignored.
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
  // The reply is the script whose name equals the question. Any other question gets no reply.
  VScriptedNameServer server([&scripts](const Bytes& query) {
    for (const auto& [name, records] : scripts) {
      if (name == ReadQuestion(query).name) {
        return std::vector<VReply>{{Answer(query, kTestFlagsAnswer, records)}};
      }
    }
    return std::vector<VReply>{};
  });
  useServers({server.address()});
  VResult<std::vector<VDNSSRVRecord>> chained = VDNR::searchSRVRecords("_imap._tcp.alias.test");
  ASSERT_TRUE(chained.ok()) << chained.status().text();
  // Only the SRV at real.test, reached through the CNAME, counts. The 25 forged.test record at
  // stranger.test is left out.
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
  // Only real6.test on the chain contributes, giving ::1. The ::2 at stranger.test is dropped.
  EXPECT_EQ(Describe(chained6.value()), "2001:db8::1;");
}

std::string Describe(const std::vector<VIPAddress>& addresses) {
  std::string text;
  for (const VIPAddress& address : addresses) {
    text += address.text() + ";";
  }
  return text;
}

// A and AAAA together, as delivery asks for a relay: each family in answer order, IPv4 first,
// and the error that tells a caller whether to try again.
TEST_F(VDNRTest, AddressSearchJoinsBothFamilies) {
  VFakeNameServer dns;
  dns.set("both.test", {{Address(192, 0, 2, 1), Address(192, 0, 2, 2)}, {}});
  dns.setAAAA("both.test", {"2001:db8::1"});
  dns.setAAAA("v6only.test", {"2001:db8::2", "2001:db8::3"});
  dns.set("v4only.test", {{Address(192, 0, 2, 3)}, {}});
  dns.setTXT("none.test", {{"no addresses"}});
  useServers({dns.address()});
  struct Case {
    std::string name;
    bool withIPv6;
    std::string expected;  // the addresses, or the error text
  };
  // v6only.test without IPv6 reports no A-data because AAAA is never asked. none.test fails both
  // families, so A's error is returned. An IPv6 literal is accepted even when withIPv6 is false.
  const Case cases[] = {
      {"both.test", true, "192.0.2.1;192.0.2.2;2001:db8::1;"},
      {"both.test", false, "192.0.2.1;192.0.2.2;"},
      {"v6only.test", true, "2001:db8::2;2001:db8::3;"},
      {"v6only.test", false, "no DNS A-data returned"},
      {"v4only.test", true, "192.0.2.3;"},
      {"none.test", true, "no DNS A-data returned"},
      {"missing.test", true, "host name is unknown"},
      {"2001:db8::9", false, "2001:db8::9;"},  // literals: no query
      {"192.0.2.9", true, "192.0.2.9;"},
      {"bad\tname.test", true, "bad host name"},
  };
  for (const Case& c : cases) {
    VResult<std::vector<VIPAddress>> found = VDNR::searchIPAddresses(c.name, 10, c.withIPv6);
    EXPECT_EQ(found.ok() ? Describe(found.value()) : std::string(found.status().text()), c.expected)
        << c.name << " " << c.withIPv6;
  }
  const std::vector<std::string> asked = dns.askedNames();
  // The literal produced no query, even though its case passed withIPv6 false.
  EXPECT_EQ(std::find(asked.begin(), asked.end(), "2001:db8::9"), asked.end());

  // The PTR name of an IPv6 address is its nibbles under ip6.arpa.
  dns.setPTR("1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.b.d.0.1.0.0.2.ip6.arpa",
             {"mail.example.test"});
  VResult<std::vector<std::string>> names =
      VDNR::searchPTRRecords(*VIPAddress::Parse("2001:db8::1"));
  ASSERT_TRUE(names.ok()) << names.status().text();
  EXPECT_EQ(Describe(names.value()), "mail.example.test;");
}

// A name without A records whose AAAA lookup fails for now is a failure for now, not a name
// without addresses: delivery must try again rather than give up.
TEST_F(VDNRTest, AddressSearchKeepsAPassingAAAAFailure) {
  VScriptedNameServer server([](const Bytes& query) {
    // Type 1 (A) gets an empty answer, and every other question, here AAAA, gets flags 0x8182,
    // whose low bits carry response code 2.
    if (ReadQuestion(query).type == 1) {
      return std::vector<VReply>{{Answer(query, kTestFlagsAnswer, {})}};
    }
    return std::vector<VReply>{{Answer(query, 0x8182, {})}};  // SERVFAIL
  });
  useServers({server.address()});
  VResult<std::vector<VIPAddress>> found = VDNR::searchIPAddresses("flaky.test", 10, true);
  ASSERT_FALSE(found.ok());
  EXPECT_NE(std::string(found.status().text()), "no DNS A-data returned");
  // The AAAA failure text must come through, not the empty A result.
  EXPECT_EQ(std::string(found.status().text()), DNSResponseCodeText(2));
}

// The name server may be an IPv6 address: UDP from a socket of that family, TCP for a
// truncated answer, and a datagram from any other port of the server's host is no answer.
TEST_F(VDNRTest, NameServerOnIPv6) {
  const std::vector<VTestRecord> records = {{"host.test", 1, TestAData(Address(192, 0, 2, 7))}};
  VScriptedNameServer server(
      [&records](const Bytes& query) {
        const VQuestion question = ReadQuestion(query);
        if (question.name == "big.test") {
          return std::vector<VReply>{{Answer(query, kTestFlagsAnswer | 0x0200, {})}};
        }
        const Bytes forged =
            Answer(query, kTestFlagsAnswer, {{"host.test", 1, TestAData(Address(10, 6, 6, 6))}});
        return std::vector<VReply>{{forged, true}, {Answer(query, kTestFlagsAnswer, records)}};
      },
      [](const Bytes& query) {
        return VTCPReply{Framed(
            Answer(query, kTestFlagsAnswer, {{"big.test", 1, TestAData(Address(192, 0, 2, 8))}}))};
      },
      true);
  // The address must start with "[::1]:", proving the server listens on IPv6 loopback.
  ASSERT_EQ(server.address().rfind("[::1]:", 0), 0u);
  useServers({server.address()});
  VResult<std::vector<std::uint32_t>> found = VDNR::searchAddress("host.test", 19);
  ASSERT_TRUE(found.ok()) << found.status().text();
  EXPECT_EQ(found.value(), std::vector<std::uint32_t>{Address(192, 0, 2, 7)});
  VResult<std::vector<std::uint32_t>> big = VDNR::searchAddress("big.test", 19);
  ASSERT_TRUE(big.ok()) << big.status().text();
  EXPECT_EQ(big.value(), std::vector<std::uint32_t>{Address(192, 0, 2, 8)});
  // Exactly one TCP exchange is expected: the retry for the truncated big.test answer.
  EXPECT_EQ(server.tcpQueries(), 1);
}

}  // namespace
