// TXT answers: the records' strings joined, the CNAME chain followed, the bounds kept.

#include "dns/VDNSPacket.h"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dns/VDNSTestSupport.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// A TXT record's data: each string with its length byte before it.
Bytes TXTData(const std::vector<std::string>& strings) {
  Bytes data;
  for (const std::string& text : strings) {
    data.push_back(static_cast<std::uint8_t>(text.size()));
    data.insert(data.end(), text.begin(), text.end());
  }
  return data;
}

// An answer as dnspython 2.3 writes it (Message.to_wire(), names compressed): a CNAME from
// sel._domainkey.example.test to sel.keys.example.test, which has two TXT records, the first
// of the strings "v=DKIM1; k=ed25519; " and "p=11qY...URo=", the second of "second", "" and
// "record". Made by an implementation other than ours, it checks that we read what real
// servers send.
const Bytes kDnspythonTXTAnswer = {
    0x4a, 0x21, 0x81, 0x80, 0x00, 0x01, 0x00, 0x03, 0x00, 0x00, 0x00, 0x00, 0x03, 0x73, 0x65, 0x6c,
    0x0a, 0x5f, 0x64, 0x6f, 0x6d, 0x61, 0x69, 0x6e, 0x6b, 0x65, 0x79, 0x07, 0x65, 0x78, 0x61, 0x6d,
    0x70, 0x6c, 0x65, 0x04, 0x74, 0x65, 0x73, 0x74, 0x00, 0x00, 0x10, 0x00, 0x01, 0xc0, 0x0c, 0x00,
    0x05, 0x00, 0x01, 0x00, 0x00, 0x01, 0x2c, 0x00, 0x0b, 0x03, 0x73, 0x65, 0x6c, 0x04, 0x6b, 0x65,
    0x79, 0x73, 0xc0, 0x1b, 0xc0, 0x39, 0x00, 0x10, 0x00, 0x01, 0x00, 0x00, 0x01, 0x2c, 0x00, 0x44,
    0x14, 0x76, 0x3d, 0x44, 0x4b, 0x49, 0x4d, 0x31, 0x3b, 0x20, 0x6b, 0x3d, 0x65, 0x64, 0x32, 0x35,
    0x35, 0x31, 0x39, 0x3b, 0x20, 0x2e, 0x70, 0x3d, 0x31, 0x31, 0x71, 0x59, 0x41, 0x59, 0x4b, 0x78,
    0x43, 0x72, 0x66, 0x56, 0x53, 0x2f, 0x37, 0x54, 0x79, 0x57, 0x51, 0x48, 0x4f, 0x67, 0x37, 0x68,
    0x63, 0x76, 0x50, 0x61, 0x70, 0x69, 0x4d, 0x6c, 0x72, 0x77, 0x49, 0x61, 0x61, 0x50, 0x63, 0x48,
    0x55, 0x52, 0x6f, 0x3d, 0xc0, 0x39, 0x00, 0x10, 0x00, 0x01, 0x00, 0x00, 0x01, 0x2c, 0x00, 0x0f,
    0x06, 0x73, 0x65, 0x63, 0x6f, 0x6e, 0x64, 0x00, 0x06, 0x72, 0x65, 0x63, 0x6f, 0x72, 0x64,
};

TEST(VDNSPacketTest, TXTAnswers) {
  struct Case {
    const char* what;
    Bytes response;
    std::vector<std::string> texts;  // with error null
    const char* error;
  };
  std::vector<VTestRecord> hundred(kTXTRecordsMax, {"d.test", 16, TXTData({"r"})});
  std::vector<VTestRecord> tooMany = hundred;
  tooMany.push_back({"d.test", 16, TXTData({"r"})});
  // RDLENGTH runs past the end of the message.
  Bytes cutShort = TestResponse(1, kTestFlagsAnswer, "d.test", 16, {{"d.test", 16, {3, 'a'}}});
  cutShort.resize(cutShort.size() - 1);
  const Case cases[] = {
      {"made by dnspython",
       kDnspythonTXTAnswer,
       {"v=DKIM1; k=ed25519; p=11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=", "secondrecord"},
       nullptr},
      {"strings joined",
       TestResponse(1, kTestFlagsAnswer, "d.test", 16,
                    {{"d.test", 16, TXTData({"v=spf1 ", "", "mx -all"})}}),
       {"v=spf1 mx -all"},
       nullptr},
      {"owner in other letter case",
       TestResponse(1, kTestFlagsAnswer, "D.test", 16, {{"d.TEST", 16, TXTData({"x"})}}),
       {"x"},
       nullptr},
      {"no answers", TestResponse(1, kTestFlagsAnswer, "d.test", 16, {}), {}, nullptr},
      {"only a CNAME",
       TestResponse(1, kTestFlagsAnswer, "d.test", 16, {{"d.test", 5, TestWireName("e.test")}}),
       {},
       nullptr},
      {"a stranger's record does not count",
       TestResponse(1, kTestFlagsAnswer, "d.test", 16,
                    {{"other.test", 16, TXTData({"forged"})}, {"d.test", 16, TXTData({"real"})}}),
       {"real"},
       nullptr},
      {"a CNAME loop ends",
       TestResponse(1, kTestFlagsAnswer, "d.test", 16,
                    {{"d.test", 5, TestWireName("e.test")},
                     {"e.test", 5, TestWireName("d.test")},
                     {"e.test", 16, TXTData({"looped"})}}),
       {"looped"},
       nullptr},
      {"other types skipped",
       TestResponse(1, kTestFlagsAnswer, "d.test", 16,
                    {{"d.test", 1, TestAData(1)}, {"d.test", 16, TXTData({"t"})}}),
       {"t"},
       nullptr},
      {"100 records", TestResponse(1, kTestFlagsAnswer, "d.test", 16, hundred),
       std::vector<std::string>(kTXTRecordsMax, "r"), nullptr},
      {"101 records",
       TestResponse(1, kTestFlagsAnswer, "d.test", 16, tooMany),
       {},
       "too many TXT records in DNS response"},
      {"string past its record",
       TestResponse(1, kTestFlagsAnswer, "d.test", 16, {{"d.test", 16, {3, 'a', 'b'}}}),
       {},
       "bad TXT record format"},
      // Not allowed by RFC 1035, but published: the name's other records still count.
      {"a record without strings",
       TestResponse(
           1, kTestFlagsAnswer, "d.test", 16,
           {{"d.test", 16, TXTData({"v=spf1 ip4:", "192.0.2.5 -all"})}, {"d.test", 16, {}}}),
       {"v=spf1 ip4:192.0.2.5 -all", ""},
       nullptr},
      {"a NUL byte kept",
       TestResponse(1, kTestFlagsAnswer, "d.test", 16,
                    {{"d.test", 16, TXTData({std::string("a\0b", 3)})}}),
       {std::string("a\0b", 3)},
       nullptr},
      {"record cut short", cutShort, {}, "bad RR data format in DNS TXT response"},
      {"no question",
       Bytes{0, 1, 0x81, 0x80, 0, 0, 0, 0, 0, 0, 0, 0},
       {},
       "bad Q data format in DNS response"},
  };
  for (const Case& c : cases) {
    VResult<std::vector<VDNSTXTRecord>> records = ParseDNSTXTResponse(c.response);
    if (c.error != nullptr) {
      ASSERT_FALSE(records.ok()) << c.what;
      EXPECT_EQ(records.status().text(), c.error) << c.what;
      continue;
    }
    ASSERT_TRUE(records.ok()) << c.what << ": " << records.status().text();
    std::vector<std::string> texts;
    for (const VDNSTXTRecord& record : records.value()) {
      texts.push_back(record.text);
    }
    EXPECT_EQ(texts, c.texts) << c.what;
  }
}

// Every cut of a complete answer fails cleanly: no prefix is read as an answer.
TEST(VDNSPacketTest, EveryTXTTruncationIsRefused) {
  ASSERT_TRUE(ParseDNSTXTResponse(kDnspythonTXTAnswer).ok());
  for (std::size_t length = 0; length < kDnspythonTXTAnswer.size(); ++length) {
    const Bytes cut(kDnspythonTXTAnswer.begin(),
                    kDnspythonTXTAnswer.begin() + static_cast<std::ptrdiff_t>(length));
    EXPECT_FALSE(ParseDNSTXTResponse(cut).ok()) << "TXT cut at " << length;
  }
}

// Random damage must never read outside the message (the sanitizer build checks that).
TEST(VDNSPacketTest, DamagedTXTAnswersStayInBounds) {
  std::mt19937 random(54321);  // fixed seed: the same cases on every run
  for (int round = 0; round < 3000; ++round) {
    Bytes damaged = kDnspythonTXTAnswer;
    const int changes = 1 + static_cast<int>(random() % 4);
    for (int i = 0; i < changes; ++i) {
      damaged[random() % damaged.size()] = static_cast<std::uint8_t>(random());
    }
    VResult<std::vector<VDNSTXTRecord>> texts = ParseDNSTXTResponse(damaged);
    if (texts.ok()) {
      EXPECT_LE(texts.value().size(), kTXTRecordsMax) << "round " << round;
    }
  }
}

}  // namespace
