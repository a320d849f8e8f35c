#include "dns/VDNSUpdateMessage.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crypto/VDigest.h"
#include "dns/VDNSTestSupport.h"
#include "dns/VDNSUpdateTestVectors.h"
#include "dns/VTSIG.h"

namespace {

VTSIGKey VectorKey(VTSIGAlgorithm algorithm) {
  return {"zelmora-key", algorithm, Base64Decode(tVectorSecretBase64).value()};
}

using Kind = VDNSUpdateChange::Kind;
constexpr std::uint16_t kTXT = 16;

// Each update as the writer builds it and signs it at the vectors' time, against the bytes
// dnspython wrote for the same changes: the update section's classes and TTLs, the
// compression of names (letter case aside), and the TSIG record and MAC of each algorithm.
TEST(VDNSUpdateMessageTest, BuildsAndSignsTheBytesAnotherImplementationWrites) {
  const std::string acme = "_acme-challenge.mail.example.test";
  struct Case {
    const char* what;
    std::uint16_t id;
    std::string zone;
    std::vector<VDNSUpdateChange> changes;
    std::optional<VTSIGAlgorithm> algorithm;
    const char* expected;
  };
  const std::vector<VDNSUpdateChange> replace = {
      {Kind::kDeleteRRset, acme, kTXT, 0, {}},
      {Kind::kAdd, acme, kTXT, 60, TXTRecordData("token-one")},
      {Kind::kAdd, acme, kTXT, 60, TXTRecordData("token-two")}};
  const Case cases[] = {
      {"replace, unsigned", 0x1234, "example.test", replace, std::nullopt, tVectorReplaceUnsigned},
      {"replace, hmac-sha256", 0x1234, "example.test", replace, VTSIGAlgorithm::kHMACSHA256,
       tVectorReplaceSHA256},
      {"add, delete one, delete a set, hmac-sha512",
       0xBEEF,
       "Example.Test",
       {{Kind::kAdd, "host.example.test", 1, 3600,
         AddressRecordData(*VIPAddress::Parse("192.0.2.1"))},
        {Kind::kDeleteRecord, "host.example.test", kTXT, 0, TXTRecordData("old")},
        {Kind::kDeleteRRset, "other.example.test", 28, 0, {}}},
       VTSIGAlgorithm::kHMACSHA512,
       tVectorMixedSHA512},
      {"delete a set, hmac-sha1",
       0x0001,
       "example.test",
       {{Kind::kDeleteRRset, "x.example.test", kTXT, 0, {}}},
       VTSIGAlgorithm::kHMACSHA1,
       tVectorDeleteSHA1},
  };
  for (const Case& c : cases) {
    VResult<std::vector<std::uint8_t>> message = EncodeDNSUpdate(c.id, c.zone, c.changes);
    ASSERT_TRUE(message.ok()) << c.what << ": " << message.status().text();
    if (c.algorithm) {
      VResult<std::string> mac =
          SignDNSMessage(message.value(), VectorKey(*c.algorithm), kVectorTime);
      ASSERT_TRUE(mac.ok()) << c.what;
    }
    EXPECT_EQ(message.value(), FromHex(c.expected)) << c.what;
  }
  // The MAC handed back is the one in the record, which the answer's check needs.
  VResult<std::vector<std::uint8_t>> message = EncodeDNSUpdate(0x1234, "example.test", replace);
  ASSERT_TRUE(message.ok());
  EXPECT_EQ(
      SignDNSMessage(message.value(), VectorKey(VTSIGAlgorithm::kHMACSHA256), kVectorTime).value(),
      HexText(tVectorReplaceSHA256MAC));
}

TEST(VDNSUpdateMessageTest, RefusesWhatCannotBeSent) {
  const std::string tooLong(70000, 'x');
  struct Case {
    std::string zone;
    std::vector<VDNSUpdateChange> changes;
    const char* error;
  };
  const Case cases[] = {
      {"example.test", {}, "no changes"},
      {"example..test", {{Kind::kDeleteRRset, "a.example.test", kTXT, 0, {}}}, "bad host name"},
      {"example.test", {{Kind::kDeleteRRset, "a.example.test.", kTXT, 0, {}}}, "bad host name"},
      {"example.test",
       {{Kind::kDeleteRRset, "a.other.test", kTXT, 0, {}}},
       "a.other.test is not in the zone example.test"},
      // A suffix that is not a whole label is another zone.
      {"example.test",
       {{Kind::kDeleteRRset, "anexample.test", kTXT, 0, {}}},
       "anexample.test is not in the zone example.test"},
      {"example.test", {{Kind::kAdd, "a.example.test", kTXT, 60, tooLong}}, "record data too long"},
      {"example.test",
       std::vector<VDNSUpdateChange>(
           300, {Kind::kAdd, "a.example.test", kTXT, 60, std::string(250, 'y')}),
       "DNS update too large"},
  };
  for (const Case& c : cases) {
    VResult<std::vector<std::uint8_t>> message = EncodeDNSUpdate(1, c.zone, c.changes);
    ASSERT_FALSE(message.ok()) << c.error;
    EXPECT_EQ(message.status().text(), c.error);
  }
}

TEST(VDNSUpdateMessageTest, TXTDataIsCutIntoCharacterStrings) {
  EXPECT_EQ(TXTRecordData(""), std::string(1, '\0'));
  EXPECT_EQ(TXTRecordData("abc"),
            "\x03"
            "abc");
  const std::string key(300, 'k');
  EXPECT_EQ(TXTRecordData(key), "\xff" + key.substr(0, 255) + "\x2d" + key.substr(255));
  EXPECT_EQ(TXTRecordData(std::string(255, 'k')), "\xff" + std::string(255, 'k'));
}

TEST(VDNSUpdateMessageTest, CodeTextsNameTheCode) {
  for (const auto& [code, word] :
       std::vector<std::pair<std::uint16_t, std::string>>{{9, "NOTAUTH"},
                                                          {5, "REFUSED"},
                                                          {10, "NOTZONE"},
                                                          {16, "BADSIG"},
                                                          {17, "BADKEY"},
                                                          {18, "BADTIME"}}) {
    EXPECT_TRUE(DNSUpdateCodeText(code).starts_with(word + ":")) << code;
  }
  EXPECT_EQ(DNSUpdateCodeText(12), "DNS code 12");
}

}  // namespace
