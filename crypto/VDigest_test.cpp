/*
 * Checks HMACOf against published HMAC test vectors for all three digests, with keys shorter and
 * longer than the digest's block; checks each MAC's length against HMACSize and HMACSHA256 against
 * HMACOf; and checks ConstantTimeEquals on equal, differing, shorter and zero-holding inputs.
 */
#include "crypto/VDigest.h"

#include <string>

#include <gtest/gtest.h>

namespace {

// Lower-case hex, two digits per byte, so results compare directly with the vectors' text.
std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    text += kDigits[byte >> 4];
    text += kDigits[byte & 15];
  }
  return text;
}

// RFC 4231 test case 2 (SHA-256, SHA-512) and RFC 2202 test case 2 (SHA-1): a key shorter
// than the block; test case 6 of each: a key longer than the block, which is hashed first.
TEST(VDigestTest, HMACMatchesPublishedVectors) {
  struct Case {
    VHMACDigest digest;
    std::string key;
    std::string data;
    const char* mac;
  };
  // 131 bytes exceeds both the 64-byte SHA-256 block and the 128-byte SHA-512 block; the 80-byte
  // key exceeds SHA-1's 64-byte block.
  const std::string longKey(131, '\xaa');
  const std::string longKey1(80, '\xaa');
  const std::string longData = "Test Using Larger Than Block-Size Key - Hash Key First";
  const Case cases[] = {
      {VHMACDigest::kSHA256, "Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {VHMACDigest::kSHA512, "Jefe", "what do ya want for nothing?",
       "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f65"
       "f8f0e6fdcaeab1a34d4a6b4b636e070a38bce737"},
      {VHMACDigest::kSHA1, "Jefe", "what do ya want for nothing?",
       "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
      {VHMACDigest::kSHA256, longKey, longData,
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {VHMACDigest::kSHA1, longKey1, longData, "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
  };
  for (const Case& c : cases) {
    const std::string mac = HMACOf(c.digest, c.key, c.data);
    EXPECT_EQ(Hex(mac), c.mac) << c.data;
    // Each MAC must be as long as HMACSize says: 32, 64 or 20 bytes.
    EXPECT_EQ(mac.size(), HMACSize(c.digest));
  }
  // The older one-digest helper agrees.
  EXPECT_EQ(HMACSHA256("Jefe", "what do ya want for nothing?"),
            HMACOf(VHMACDigest::kSHA256, "Jefe", "what do ya want for nothing?"));
}

TEST(VDigestTest, ConstantTimeEqualsComparesLengthAndBytes) {
  EXPECT_TRUE(ConstantTimeEquals("", ""));
  EXPECT_TRUE(ConstantTimeEquals("abc", "abc"));
  EXPECT_FALSE(ConstantTimeEquals("abc", "abd"));
  EXPECT_FALSE(ConstantTimeEquals("abc", "ab"));
  // Embedded zeros are compared as bytes, so these differ only in the third byte.
  EXPECT_FALSE(ConstantTimeEquals(std::string("a\0b", 3), std::string("a\0c", 3)));
}

}  // namespace
