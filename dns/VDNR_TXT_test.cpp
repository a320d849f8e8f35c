// The resolver's TXT lookups: through the table-driven fake name server the other layers'
// tests use (so it is checked too), and through scripted answers for what that server never
// sends (CNAME chains, server failures, broken records).

#include "dns/VDNR.h"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dns/VDNRTestSupport.h"
#include "dns/VDNSTestSupport.h"
#include "dns/VFakeNameServer.h"

namespace {

using namespace dnrtest;

// A TXT record's data: each string with its length byte before it.
Bytes TXTData(const std::vector<std::string>& strings) {
  Bytes data;
  for (const std::string& text : strings) {
    data.push_back(static_cast<std::uint8_t>(text.size()));
    data.insert(data.end(), text.begin(), text.end());
  }
  return data;
}

TEST_F(VDNRTest, TXTLookupsThroughTheFakeNameServer) {
  const std::string key(300, 'K');          // split into strings of 255 and 45 bytes
  const std::string nearLimit(63000, 'x');  // an answer close to the 64 KB a message may hold
  const std::string binary("a\0b\xff\x7f", 5);
  std::vector<VFakeNameServer::TXT> tooMany(kTXTRecordsMax + 1, {"r"});
  struct Case {
    const char* what;
    std::string name;
    std::vector<std::string> expected;
    const char* error;  // or null
    bool overTCP;       // the answer needs more than 512 bytes
  };
  const Case cases[] = {
      {"one string", "one.test", {"v=spf1 mx -all"}, nullptr, false},
      {"strings joined with nothing between",
       "joined.test",
       {"v=DKIM1; k=rsa; p=MIIBIjAN" + key + "IDAQAB"},
       nullptr,
       false},
      {"several records in order", "several.test", {"first", "secondthird", ""}, nullptr, false},
      {"any byte kept", "binary.test", {binary}, nullptr, false},
      {"a record over 512 bytes comes over TCP", "long.test", {key + key}, nullptr, true},
      {"an answer near 64 KB", "huge.test", {nearLimit}, nullptr, true},
      {"a name with other records but no TXT", "empty.test", {}, nullptr, false},
      {"no such name", "missing.test", {}, "host name is unknown", false},
      {"too many records", "many.test", {}, "too many TXT records in DNS response", true},
      {"no answer", "silent.test", {}, "DNS transaction timeout", false},
      {"a name that cannot be asked", "bad\tname.test", {}, "bad host name", false},
  };
  VFakeNameServer dns;
  dns.setTXT("one.test", {{"v=spf1 mx -all"}});
  dns.setTXT("joined.test", {{"v=DKIM1; k=rsa; ", "p=MIIBIjAN" + key, "IDAQAB"}});
  dns.setTXT("several.test", {{"first"}, {"second", "third"}, {""}});
  dns.setTXT("binary.test", {{binary}});
  dns.setTXT("long.test", {{key, key}});
  dns.setTXT("huge.test", {{nearLimit}});
  dns.set("empty.test", {{Address(192, 0, 2, 1)}, {}});
  dns.setTXT("many.test", tooMany);
  dns.silence("silent.test");
  useServers({dns.address()});

  for (const Case& c : cases) {
    const bool timesOut = c.error != nullptr && std::string(c.error) == "DNS transaction timeout";
    VDNR::setAttemptTimeout(timesOut ? std::chrono::milliseconds(100) : std::chrono::seconds(5));
    const int tcpBefore = dns.tcpQuestions();
    VResult<std::vector<std::string>> texts = VDNR::searchTXTRecords(c.name);
    if (c.error != nullptr) {
      ASSERT_FALSE(texts.ok()) << c.what;
      EXPECT_EQ(texts.status().text(), c.error) << c.what;
    } else {
      ASSERT_TRUE(texts.ok()) << c.what << ": " << texts.status().text();
      EXPECT_EQ(texts.value(), c.expected) << c.what;
    }
    EXPECT_EQ(dns.tcpQuestions() - tcpBefore, c.overTCP ? 1 : 0) << c.what;
  }
  // The other types of a TXT-only name: it exists, with nothing of theirs.
  EXPECT_EQ(VDNR::searchAddress("one.test", 19).status().text(), "no DNS A-data returned");
}

// Answers a name of the scripted table with its records, after the header flags given.
struct VScript {
  std::string name;
  std::uint16_t flags;
  std::vector<VTestRecord> records;
};

TEST_F(VDNRTest, TXTAnswersAreReadWhateverTheServerSends) {
  const std::vector<VScript> scripts = {
      // A CNAME chain, in any order, with a record of a stranger that does not count.
      {"alias.test",
       kTestFlagsAnswer,
       {{"target.test", 16, TXTData({"v=DMARC1; ", "p=none"})},
        {"stranger.test", 16, TXTData({"forged"})},
        {"middle.test", 5, TestWireName("target.test")},
        {"alias.test", 5, TestWireName("middle.test")}}},
      {"failing.test", 0x8182, {}},
      {"refused.test", 0x8185, {}},
      {"cut.test", kTestFlagsAnswer, {{"cut.test", 16, Bytes{5, 'a', 'b'}}}},
      {"nostring.test", kTestFlagsAnswer, {{"nostring.test", 16, Bytes{}}}},
  };
  struct Case {
    std::string name;
    std::vector<std::string> expected;
    const char* error;
  };
  const Case cases[] = {
      {"alias.test", {"v=DMARC1; p=none"}, nullptr},
      {"failing.test", {}, "DNS server failure"},
      {"refused.test", {}, "DNS operation is refused"},
      {"cut.test", {}, "bad TXT record format"},
      {"nostring.test", {""}, nullptr},  // a record without strings: an empty text
  };
  VScriptedNameServer server([&scripts](const Bytes& query) {
    for (const VScript& script : scripts) {
      if (script.name == ReadQuestion(query).name) {
        return std::vector<VReply>{{Answer(query, script.flags, script.records)}};
      }
    }
    return std::vector<VReply>{};
  });
  useServers({server.address()});
  for (const Case& c : cases) {
    VResult<std::vector<std::string>> texts = VDNR::searchTXTRecords(c.name);
    if (c.error != nullptr) {
      ASSERT_FALSE(texts.ok()) << c.name;
      EXPECT_EQ(texts.status().text(), c.error) << c.name;
    } else {
      ASSERT_TRUE(texts.ok()) << c.name << ": " << texts.status().text();
      EXPECT_EQ(texts.value(), c.expected) << c.name;
    }
  }
}

}  // namespace
