#include "dns/VTSIG.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crypto/VDigest.h"
#include "dns/VDNSTestSupport.h"
#include "dns/VDNSUpdateTestVectors.h"

namespace {

VTSIGKey VectorKey() {
  return {"zelmora-key", VTSIGAlgorithm::kHMACSHA256, Base64Decode(tVectorSecretBase64).value()};
}

// An answer to the vectors' request whose TSIG record carries `error` and no MAC, as a server
// sends when it could not check the request (BADSIG, BADKEY).
std::vector<std::uint8_t> UnsignedErrorAnswer(std::uint16_t error) {
  std::vector<std::uint8_t> answer = TestResponse(0x1234, 0xA809, "example.test", 6, {});
  answer[11] = 1;  // ARCOUNT
  const std::vector<std::uint8_t> owner = TestWireName("zelmora-key");
  answer.insert(answer.end(), owner.begin(), owner.end());
  std::vector<std::uint8_t> data = TestWireName("hmac-sha256");
  for (const int byte : {0, 0, 0x65, 0x53, 0xf1, 0x02}) {  // the time
    data.push_back(static_cast<std::uint8_t>(byte));
  }
  TestAppend16(data, 300);
  TestAppend16(data, 0);  // no MAC
  TestAppend16(data, 0x1234);
  TestAppend16(data, error);
  TestAppend16(data, 0);
  TestAppend16(answer, 250);
  TestAppend16(answer, 255);
  TestAppend16(answer, 0);
  TestAppend16(answer, 0);
  TestAppend16(answer, static_cast<std::uint32_t>(data.size()));
  answer.insert(answer.end(), data.begin(), data.end());
  return answer;
}

// Answers made by dnspython to the vectors' request, and ones altered from them, each checked
// against the request's MAC.
TEST(VTSIGTest, ChecksTheAnswersSignature) {
  const std::string requestMAC = HexText(tVectorReplaceSHA256MAC);
  const std::uint64_t now = kVectorTime + 3;
  VTSIGKey otherSecret = VectorKey();
  otherSecret.secret[0] ^= 1;
  VTSIGKey otherName = VectorKey();
  otherName.name = "other-key";
  VTSIGKey otherAlgorithm = VectorKey();
  otherAlgorithm.algorithm = VTSIGAlgorithm::kHMACSHA512;
  std::vector<std::uint8_t> unsignedAnswer = FromHex(tVectorAnswerNoError);
  unsignedAnswer.resize(30);  // the header and the zone, without the TSIG record
  unsignedAnswer[11] = 0;
  struct Case {
    const char* what;
    std::vector<std::uint8_t> answer;
    VTSIGKey key;
    std::string requestMAC;
    std::uint64_t now;
    const char* error;  // null: accepted
    std::uint16_t code;
  };
  const Case cases[] = {
      {"good", FromHex(tVectorAnswerNoError), VectorKey(), requestMAC, now, nullptr, 0},
      // The signature is good; the answer's code is the caller's to judge.
      {"refused, signed", FromHex(tVectorAnswerRefused), VectorKey(), requestMAC, now, nullptr, 0},
      {"time at the edge of the fudge", FromHex(tVectorAnswerNoError), VectorKey(), requestMAC,
       kVectorTime + 2 + 300, nullptr, 0},
      {"time outside the fudge", FromHex(tVectorAnswerNoError), VectorKey(), requestMAC,
       kVectorTime + 2 + 301, "the answer was signed at a time outside the fudge", 0},
      {"clock behind", FromHex(tVectorAnswerNoError), VectorKey(), requestMAC,
       kVectorTime + 2 - 301, "the answer was signed at a time outside the fudge", 0},
      {"wrong secret", FromHex(tVectorAnswerNoError), otherSecret, requestMAC, now,
       "the answer's signature is wrong", 0},
      {"another key's name", FromHex(tVectorAnswerNoError), otherName, requestMAC, now,
       "the answer is signed with another key", 0},
      {"another algorithm", FromHex(tVectorAnswerNoError), otherAlgorithm, requestMAC, now,
       "the answer is signed with another key", 0},
      // The answer to another request: its MAC covers that request's MAC.
      {"other request", FromHex(tVectorAnswerNoError), VectorKey(), requestMAC.substr(1) + "x", now,
       "the answer's signature is wrong", 0},
      {"unsigned", unsignedAnswer, VectorKey(), requestMAC, now, "the answer is not signed", 0},
      {"BADSIG", UnsignedErrorAnswer(16), VectorKey(), requestMAC, now, "BADSIG", 16},
      {"BADKEY", UnsignedErrorAnswer(17), VectorKey(), requestMAC, now, "BADKEY", 17},
      {"BADTIME, signed", FromHex(tVectorAnswerBadTime), VectorKey(), requestMAC,
       kVectorTime + 1000, "BADTIME", 18},
  };
  for (const Case& c : cases) {
    const VTSIGVerdict verdict = VerifyDNSResponse(c.answer, c.key, c.requestMAC, c.now);
    if (c.error == nullptr) {
      EXPECT_TRUE(verdict.status.ok()) << c.what << ": " << verdict.status.text();
      continue;
    }
    ASSERT_FALSE(verdict.status.ok()) << c.what;
    EXPECT_TRUE(verdict.status.text().starts_with(c.error))
        << c.what << ": " << verdict.status.text();
    EXPECT_EQ(verdict.error, c.code) << c.what;
  }
}

// Every byte of a good answer, changed, makes it fail (the header, the zone and the TSIG
// record's fields are all covered); so does every shorter copy of it.
TEST(VTSIGTest, AnyAlteredOrCutByteIsRefused) {
  const std::string requestMAC = HexText(tVectorReplaceSHA256MAC);
  const std::vector<std::uint8_t> good = FromHex(tVectorAnswerNoError);
  for (std::size_t i = 0; i < good.size(); ++i) {
    // The identifier may change on the way (the original one is in the record): not byte 0, 1.
    if (i < 2) {
      continue;
    }
    std::vector<std::uint8_t> altered = good;
    altered[i] ^= 0x01;
    EXPECT_FALSE(VerifyDNSResponse(altered, VectorKey(), requestMAC, kVectorTime + 2).status.ok())
        << "byte " << i;
  }
  for (std::size_t length = 0; length < good.size(); ++length) {
    const std::vector<std::uint8_t> cut(good.begin(), good.begin() + static_cast<long>(length));
    EXPECT_FALSE(VerifyDNSResponse(cut, VectorKey(), requestMAC, kVectorTime + 2).status.ok())
        << "length " << length;
  }
  std::vector<std::uint8_t> newID = good;
  newID[0] = 0x77;
  EXPECT_TRUE(VerifyDNSResponse(newID, VectorKey(), requestMAC, kVectorTime + 2).status.ok());
}

TEST(VTSIGTest, AlgorithmNames) {
  EXPECT_EQ(TSIGAlgorithmNamed("hmac-sha256"), VTSIGAlgorithm::kHMACSHA256);
  EXPECT_EQ(TSIGAlgorithmNamed("HMAC-SHA512."), VTSIGAlgorithm::kHMACSHA512);
  EXPECT_EQ(TSIGAlgorithmNamed("hmac-sha1"), VTSIGAlgorithm::kHMACSHA1);
  EXPECT_FALSE(TSIGAlgorithmNamed("hmac-md5.sig-alg.reg.int").has_value());
  EXPECT_FALSE(TSIGAlgorithmNamed("").has_value());
  EXPECT_EQ(TSIGAlgorithmName(VTSIGAlgorithm::kHMACSHA512), "hmac-sha512");
}

}  // namespace
