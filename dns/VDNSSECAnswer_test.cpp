// TLSA record data and the validated query's flags: what DANE reads from a validating resolver.

#include "dns/VDNSSECAnswer.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dns/VDNSMessageReader.h"

namespace {

std::vector<std::uint8_t> Record(std::uint8_t usage, std::uint8_t selector, std::uint8_t matching,
                                 std::size_t dataSize) {
  std::vector<std::uint8_t> data{usage, selector, matching};
  for (std::size_t i = 0; i < dataSize; ++i) {
    data.push_back(static_cast<std::uint8_t>(i));
  }
  return data;
}

TEST(VDNSSECAnswerTest, TLSARecordDataParsesOrIsRefused) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> data;
    bool parses;
    bool usable;
  };
  const Case cases[] = {
      {"DANE-EE key SHA-256", Record(3, 1, 1, 32), true, true},
      {"DANE-EE certificate SHA-512", Record(3, 0, 2, 64), true, true},
      {"DANE-TA full certificate", Record(2, 0, 0, 300), true, true},
      {"PKIX-EE is unusable for SMTP", Record(1, 1, 1, 32), true, false},
      {"PKIX-TA is unusable for SMTP", Record(0, 0, 1, 32), true, false},
      {"unknown usage", Record(4, 1, 1, 32), true, false},
      {"unknown selector", Record(3, 2, 1, 32), true, false},
      {"unknown matching type", Record(3, 1, 3, 10), true, false},
      {"SHA-256 digest cut short", Record(3, 1, 1, 31), false, false},
      {"SHA-512 digest too long", Record(3, 1, 2, 65), false, false},
      {"no association data", Record(3, 1, 0, 0), false, false},
      {"three bytes only", {3, 1, 1}, false, false},
      {"empty", {}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::optional<VTLSARecord> record = ParseTLSARecord(c.data);
    ASSERT_EQ(record.has_value(), c.parses);
    if (!record) {
      continue;
    }
    EXPECT_EQ(record->usage, c.data[0]);
    EXPECT_EQ(record->selector, c.data[1]);
    EXPECT_EQ(record->matching, c.data[2]);
    EXPECT_EQ(record->data, std::vector<std::uint8_t>(c.data.begin() + 3, c.data.end()));
    EXPECT_EQ(IsUsableSMTPTLSARecord(*record), c.usable);
  }
  const std::optional<VTLSARecord> record =
      ParseTLSARecord(std::vector<std::uint8_t>{3, 1, 0, 0xAB, 0x01});
  ASSERT_TRUE(record);
  EXPECT_EQ(TLSARecordText(*record), "3 1 0 ab01");
}

TEST(VDNSSECAnswerTest, QueryAsksForValidationWithTheOPTRecord) {
  VResult<std::vector<std::uint8_t>> query =
      EncodeDNSSECQuery(0x1234, "_25._tcp.mx.example.test", kDNSTypeTLSA);
  ASSERT_TRUE(query.ok());
  VResult<VDNSMessage> read = ReadDNSMessage(query.value());
  ASSERT_TRUE(read.ok());
  const VDNSMessage& message = read.value();
  EXPECT_EQ(message.id, 0x1234);
  EXPECT_EQ(message.flags, 0x0120);  // RD and AD
  ASSERT_EQ(message.questions.size(), 1u);
  EXPECT_EQ(message.questions[0].name, "_25._tcp.mx.example.test");
  EXPECT_EQ(message.questions[0].type, kDNSTypeTLSA);
  ASSERT_EQ(message.additional.size(), 1u);
  const VDNSMessageRecord& opt = message.additional[0];
  EXPECT_EQ(opt.type, kDNSTypeOPT);
  EXPECT_EQ(opt.owner, "");
  EXPECT_EQ(opt.recordClass, kDNSSECUDPPayload);
  EXPECT_EQ(opt.ttl, 0x8000u);  // DO
  EXPECT_EQ(opt.dataLength, 0u);
  EXPECT_FALSE(EncodeDNSSECQuery(1, "bad..name", kDNSTypeTLSA).ok());
}

TEST(VDNSSECAnswerTest, UnreadableOrCutAnswersAreBogus) {
  const std::vector<std::uint8_t> shortAnswer{0x12, 0x34, 0x81};
  EXPECT_EQ(JudgeDNSSECAnswer(shortAnswer, "x.test", kDNSTypeTLSA).state, VDNSSECState::kBogus);
  // A header with AD and TC and no question: truncated, so nothing in it can be judged.
  const std::vector<std::uint8_t> truncated{0x12, 0x34, 0x83, 0xA0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(JudgeDNSSECAnswer(truncated, "x.test", kDNSTypeTLSA).state, VDNSSECState::kBogus);
}

}  // namespace
