/*
 * Builds a response with one question and two answers, a type-5 record and an SOA, and checks the
 * fields ReadDNSMessage returns. It also checks that HasSOARecordOf matches regardless of letter
 * case, and that every shorter prefix of the message is refused.
 */
#include "dns/VDNSMessageReader.h"

#include <gtest/gtest.h>

#include "dns/VDNSTestSupport.h"

namespace {

TEST(VDNSMessageReaderTest, ReadsEverySectionAndFindsTheApex) {
  std::vector<std::uint8_t> soa = TestWireName("ns.example.test");
  const std::vector<std::uint8_t> mailbox = TestWireName("hostmaster.example.test");
  soa.insert(soa.end(), mailbox.begin(), mailbox.end());
  // The five 32-bit SOA counters, all zero.
  soa.resize(soa.size() + 20, 0);  // serial, refresh, retry, expire, minimum
  std::vector<std::uint8_t> message = TestResponse(
      7, kTestFlagsAnswer, "Example.Test", kDNSTypeSOA,
      {{"example.test", 5, TestWireName("elsewhere.test")}, {"EXAMPLE.test", kDNSTypeSOA, soa}});
  VResult<VDNSMessage> read = ReadDNSMessage(message);
  ASSERT_TRUE(read.ok()) << read.status().text();
  EXPECT_EQ(read.value().id, 7);
  EXPECT_TRUE(read.value().isResponse());
  ASSERT_EQ(read.value().questions.size(), 1u);
  EXPECT_EQ(read.value().questions[0].name, "Example.Test");
  ASSERT_EQ(read.value().answers.size(), 2u);
  // The length must match the whole SOA data, showing that the reader took RDLENGTH rather than
  // stopping after the names.
  EXPECT_EQ(read.value().answers[1].dataLength, soa.size());
  EXPECT_TRUE(HasSOARecordOf(read.value(), "example.test"));
  // A name below the owner does not count as the apex.
  EXPECT_FALSE(HasSOARecordOf(read.value(), "sub.example.test"));
  // Every shorter copy is refused, none read past its end.
  for (std::size_t length = 0; length < message.size(); ++length) {
    const std::vector<std::uint8_t> cut(message.begin(),
                                        message.begin() + static_cast<long>(length));
    EXPECT_FALSE(ReadDNSMessage(cut).ok()) << length;
  }
}

}  // namespace
