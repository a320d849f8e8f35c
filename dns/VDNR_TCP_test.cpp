// The resolver's TCP retry of answers that came over UDP with TC set, for every record type,
// and what it makes of servers that misbehave on the TCP connection.

#include "dns/VDNR.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/VLock.h"
#include "dns/VDNRTestSupport.h"
#include "dns/VDNSTestSupport.h"
#include "dns/VFakeNameServer.h"

namespace {

using namespace dnrtest;

constexpr std::uint16_t kFlagsTruncated = 0x8380;  // QR, TC, RD, RA

// Answers every UDP query with TC set and no records.
std::vector<VReply> AlwaysTruncated(const Bytes& query) {
  return {{Answer(query, kFlagsTruncated, {})}};
}

TEST_F(VDNRTest, TruncatedAnswersOfEveryTypeAreAskedAgainOverTCP) {
  VFakeNameServer dns;
  dns.set("big.test", {{Address(192, 0, 2, 1), Address(192, 0, 2, 2)}, {{10, "mx.big.test"}}});
  dns.setTXT("big.test", {{"v=spf1 -all"}});
  dns.truncate("big.test");
  // Enough addresses that the answer cannot fit in 512 bytes by itself.
  std::vector<std::uint32_t> many;
  for (unsigned i = 1; i <= 30; ++i) {
    many.push_back(Address(198, 51, 100, i));
  }
  dns.set("many.test", {many, {}});
  useServers({dns.address()});

  VResult<std::vector<std::uint32_t>> addresses = VDNR::searchAddress("big.test", 19);
  ASSERT_TRUE(addresses.ok()) << addresses.status().text();
  EXPECT_EQ(addresses.value(),
            (std::vector<std::uint32_t>{Address(192, 0, 2, 1), Address(192, 0, 2, 2)}));
  VResult<dnsMXSearchResult> mx = VDNR::searchMXRecords("big.test");
  ASSERT_TRUE(mx.ok()) << mx.status().text();
  EXPECT_EQ(FindHighestMXRecord(mx.value()), "mx.big.test");
  VResult<std::vector<std::string>> texts = VDNR::searchTXTRecords("big.test");
  ASSERT_TRUE(texts.ok()) << texts.status().text();
  EXPECT_EQ(texts.value(), std::vector<std::string>{"v=spf1 -all"});
  VResult<std::vector<std::uint32_t>> all = VDNR::searchAddress("many.test", 39);
  ASSERT_TRUE(all.ok()) << all.status().text();
  EXPECT_EQ(all.value(), many);
  EXPECT_EQ(dns.tcpQuestions(), 4);
  EXPECT_EQ(dns.questions(), 8);  // each once over UDP, once over TCP
}

TEST_F(VDNRTest, TCPAnswersAreCheckedLikeDatagrams) {
  const std::uint32_t real = Address(192, 0, 2, 53);
  // The largest message the 2-byte length can announce: the A record and a filler record.
  const auto largest = [real](const Bytes& query) {
    const VQuestion question = ReadQuestion(query);
    Bytes message = Answer(query, kTestFlagsAnswer,
                           {{question.name, 1, TestAData(real)}, {question.name, 99, {}}});
    const std::size_t filler = 65535 - message.size();
    Bytes padded =
        Answer(query, kTestFlagsAnswer,
               {{question.name, 1, TestAData(real)}, {question.name, 99, Bytes(filler, 0)}});
    return padded;
  };
  struct Case {
    std::string name;
    std::function<VTCPReply(const Bytes& query)> reply;
    const char* error;  // or null: the answer is `real`
  };
  const std::vector<Case> cases = {
      {"whole.test",
       [real](const Bytes& q) {
         return VTCPReply{
             Framed(Answer(q, kTestFlagsAnswer, {{"whole.test", 1, TestAData(real)}}))};
       },
       nullptr},
      {"trailing.test",
       [real](const Bytes& q) {
         Bytes bytes = Framed(Answer(q, kTestFlagsAnswer, {{"trailing.test", 1, TestAData(real)}}));
         bytes.insert(bytes.end(), {0xFF, 0xFF, 1, 2, 3});  // a second, broken message
         return VTCPReply{bytes};
       },
       nullptr},
      {"largest.test", [&largest](const Bytes& q) { return VTCPReply{Framed(largest(q))}; },
       nullptr},
      {"short.test",
       [](const Bytes&) {
         return VTCPReply{{0, 5, 1, 2, 3, 4, 5}};
       },
       "Bad DNS response"},
      {"zero.test",
       [](const Bytes&) {
         return VTCPReply{{0, 0}};
       },
       "Bad DNS response"},
      {"otherid.test",
       [real](const Bytes& q) {
         Bytes message = Answer(q, kTestFlagsAnswer, {{"otherid.test", 1, TestAData(real)}});
         message[1] ^= 1;
         return VTCPReply{Framed(message)};
       },
       "Bad DNS response"},
      {"cut.test",
       [](const Bytes&) {
         return VTCPReply{Bytes{0xFF, 0xFF, 0, 1, 2}};
       },
       "Truncated DNS response"},
      {"stillcut.test",
       [](const Bytes& q) { return VTCPReply{Framed(Answer(q, kFlagsTruncated, {}))}; },
       "Truncated DNS response"},
      {"failing.test", [](const Bytes& q) { return VTCPReply{Framed(Answer(q, 0x8182, {}))}; },
       "DNS server failure"},
      {"stalled.test",
       [](const Bytes&) {
         return VTCPReply{Bytes{0xFF, 0xFF, 0}, true};
       },
       "DNS transaction timeout"},
  };
  VScriptedNameServer server(&AlwaysTruncated, [&cases](const Bytes& query) {
    for (const Case& c : cases) {
      if (c.name == ReadQuestion(query).name) {
        return c.reply(query);
      }
    }
    return VTCPReply{};
  });
  useServers({server.address()});
  for (const Case& c : cases) {
    const bool stalls = c.name == "stalled.test";
    VDNR::setAttemptTimeout(stalls ? std::chrono::milliseconds(200) : std::chrono::seconds(5));
    VResult<std::vector<std::uint32_t>> addresses = VDNR::searchAddress(c.name, 19);
    if (c.error != nullptr) {
      ASSERT_FALSE(addresses.ok()) << c.name;
      EXPECT_EQ(addresses.status().text(), c.error) << c.name;
    } else {
      ASSERT_TRUE(addresses.ok()) << c.name << ": " << addresses.status().text();
      EXPECT_EQ(addresses.value(), std::vector<std::uint32_t>{real}) << c.name;
    }
  }
  EXPECT_EQ(server.tcpQueries(), static_cast<int>(cases.size()));

  // A server that takes no TCP connections leaves the answer truncated.
  VScriptedNameServer udpOnly(&AlwaysTruncated);
  useServers({udpOnly.address()});
  EXPECT_EQ(VDNR::searchTXTRecords("any.test").status().text(), "Truncated DNS response");
}

// The TCP exchange runs in the looking-up thread: while one lookup waits for a TCP answer,
// the receiver goes on handing out the datagrams of the others.
TEST_F(VDNRTest, AWaitingTCPAnswerHoldsUpNoOtherLookup) {
  const std::uint32_t quick = Address(192, 0, 2, 80);
  VScriptedNameServer server(
      [quick](const Bytes& query) {
        if (ReadQuestion(query).name == "held.test") {
          return AlwaysTruncated(query);
        }
        return std::vector<VReply>{
            {Answer(query, kTestFlagsAnswer, {{"quick.test", 1, TestAData(quick)}})}};
      },
      [](const Bytes&) {
        return VTCPReply{{}, true};
      });
  useServers({server.address()});
  VDNR::setAttemptTimeout(std::chrono::seconds(20));  // the held lookup ends by release

  VResult<std::vector<std::uint32_t>> held = VStatus::Error("not run");
  std::thread holder([&held] { held = VDNR::searchAddress("held.test", 19); });
  for (int step = 0; step < 1000 && server.tcpQueries() == 0; ++step) {
    DelayThreadInMilliseconds(10);
  }
  ASSERT_EQ(server.tcpQueries(), 1);
  for (int i = 0; i < 3; ++i) {
    VResult<std::vector<std::uint32_t>> answered = VDNR::searchAddress("quick.test", 19);
    ASSERT_TRUE(answered.ok()) << answered.status().text();
    EXPECT_EQ(answered.value(), std::vector<std::uint32_t>{quick});
  }
  server.releaseHeld();
  holder.join();
  EXPECT_EQ(held.status().text(), "Truncated DNS response");
}

}  // namespace
