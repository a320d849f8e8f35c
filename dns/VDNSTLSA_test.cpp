// TLSA answers: the three fields and the data of each record, other types passed over, the
// smallest TTL, and the bounds kept.

#include "dns/VDNSTLSA.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dns/VDNSPacket.h"
#include "dns/VDNSTestSupport.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint16_t kTLSA = 52;

Bytes TLSAData(std::uint8_t usage, std::uint8_t selector, std::uint8_t matching, Bytes data) {
  Bytes out{usage, selector, matching};
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

// Sets the TTL of the `index`-th answer of a TestResponse (all have 3600 there).
void SetTTL(Bytes& response, std::string_view question, std::size_t index, std::uint32_t ttl) {
  std::size_t at = kDNSHeaderSize + TestWireName(question).size() + 4;
  for (std::size_t i = 0;; ++i) {
    while (response[at] != 0) {
      at += 1 + response[at];
    }
    at += 1;  // the root label; then type, class, TTL, length
    if (i == index) {
      for (int b = 0; b < 4; ++b) {
        response[at + 4 + static_cast<std::size_t>(b)] =
            static_cast<std::uint8_t>(ttl >> (24 - 8 * b));
      }
      return;
    }
    at += 10 + static_cast<std::size_t>((response[at + 8] << 8) | response[at + 9]);
  }
}

TEST(VDNSTLSATest, RecordsOfAnAnswer) {
  const std::string name = "_25._tcp.mail.example.test";
  const Bytes digest(32, 0xab);
  Bytes response = TestResponse(7, kTestFlagsAnswer, name, kTLSA,
                                {{name, 5, TestWireName("tlsa.example.test")},
                                 {"tlsa.example.test", kTLSA, TLSAData(3, 1, 1, digest)},
                                 {"tlsa.example.test", kTLSA, TLSAData(2, 0, 1, Bytes(32, 0x01))}});
  SetTTL(response, name, 2, 120);
  const VResult<VPublishedTLSA> read = ParseDNSTLSAResponse(response);
  ASSERT_TRUE(read.ok()) << read.status().text();
  ASSERT_EQ(read.value().records.size(), 2u);
  std::string hex;
  for (int i = 0; i < 32; ++i) {
    hex += "ab";
  }
  EXPECT_EQ(TLSARecordText(read.value().records[0]), "3 1 1 " + hex);
  EXPECT_EQ(read.value().records[1].usage, 2);
  EXPECT_EQ(read.value().records[1].selector, 0);
  EXPECT_EQ(read.value().ttl, 120u);

  const VResult<VPublishedTLSA> none =
      ParseDNSTLSAResponse(TestResponse(8, kTestFlagsAnswer, name, kTLSA, {}));
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none.value().records.empty());
}

TEST(VDNSTLSATest, BadAnswersAreRefused) {
  const std::string name = "_25._tcp.mail.example.test";
  std::vector<VTestRecord> many;
  for (std::size_t i = 0; i <= kTLSARecordsMax; ++i) {
    many.push_back({name, kTLSA, TLSAData(3, 1, 1, Bytes(32, static_cast<std::uint8_t>(i)))});
  }
  Bytes cut = TestResponse(9, kTestFlagsAnswer, name, kTLSA,
                           {{name, kTLSA, TLSAData(3, 1, 1, Bytes(32, 1))}});
  cut.resize(cut.size() - 5);
  struct Case {
    const char* what;
    Bytes response;
    const char* error;
  };
  const Case cases[] = {
      {"fields cut short", TestResponse(9, kTestFlagsAnswer, name, kTLSA, {{name, kTLSA, {3, 1}}}),
       "bad TLSA record format"},
      {"too many", TestResponse(9, kTestFlagsAnswer, name, kTLSA, many),
       "too many TLSA records in DNS response"},
      {"message cut inside a record", cut, "bad DNS TLSA response"},
  };
  for (const Case& c : cases) {
    const VResult<VPublishedTLSA> read = ParseDNSTLSAResponse(c.response);
    ASSERT_FALSE(read.ok()) << c.what;
    EXPECT_EQ(read.status().text(), c.error) << c.what;
  }
}

}  // namespace
