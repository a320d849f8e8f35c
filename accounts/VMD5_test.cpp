#include "accounts/VMD5.h"

#include <string>

#include <gtest/gtest.h>

namespace {

struct DigestCase {
  std::string input;
  const char* digest;
};

// The test suite of RFC 1321, appendix A.5.
const DigestCase kRfc1321Suite[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
     "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
};

TEST(VMD5Test, Rfc1321TestSuite) {
  for (const DigestCase& c : kRfc1321Suite) {
    EXPECT_EQ(MD5Hex(MD5String(c.input)), c.digest) << '"' << c.input << '"';
  }
}

// The digest must not depend on how the input is cut into updates, also across the 64-byte
// block boundary and the 56-byte padding boundary.
TEST(VMD5Test, SameDigestWhateverTheUpdateBoundaries) {
  for (const DigestCase& c : kRfc1321Suite) {
    for (std::size_t split = 0; split <= c.input.size(); ++split) {
      MD5_CTX context;
      MD5Init(context);
      MD5Update(context, c.input.data(), split);
      MD5Update(context, c.input.data() + split, c.input.size() - split);
      VMD5Digest digest{};
      MD5Final(digest, context);
      EXPECT_EQ(MD5Hex(digest), c.digest) << '"' << c.input << "\" split at " << split;
    }
    MD5_CTX context;
    MD5Init(context);
    for (char byte : c.input) {
      MD5Update(context, &byte, 1);
    }
    VMD5Digest digest{};
    MD5Final(digest, context);
    EXPECT_EQ(MD5Hex(digest), c.digest) << '"' << c.input << "\" byte by byte";
  }
}

TEST(VMD5Test, LengthsAroundThePaddingBoundaries) {
  // 55 bytes still fit the length into the last block, 56 to 63 need one more block.
  const DigestCase cases[] = {
      {std::string(55, 'x'), "04364420e25c512fd958a70738aa8f72"},
      {std::string(56, 'x'), "668a72d5ba17f08e62dabcafad6db14b"},
      {std::string(57, 'x'), "693037871c4a9d3d8685018905cb530a"},
      {std::string(63, 'x'), "7dc2ca208106a2f703567bdff99d8981"},
      {std::string(64, 'x'), "c1bb4f81d892b2d57947682aeb252456"},
      {std::string(65, 'x'), "1bc932052302d074bdec39795fe00cf6"},
      {std::string(119, 'x'), "ab347a5f68c8a443cfcddc633f12c24f"},
      {std::string(120, 'x'), "fb98667f98096de92620b64f46e1c5b5"},
      {std::string(128, 'x'), "d69cb61a6ee87200676eb0d4b90edbcb"},
  };
  for (const DigestCase& c : cases) {
    EXPECT_EQ(MD5Hex(MD5String(c.input)), c.digest) << c.input.size() << " bytes";
  }
}

TEST(VMD5Test, ApopExampleOfRfc1939) {
  EXPECT_EQ(APOPDigest("<1896.697170952@dbc.mtview.ca.us>", "tanstaaf"),
            "c4c9334bac560ecc979e58001b3e22fb");
}

TEST(VMD5Test, ApopHasNoLengthLimit) {
  const std::string key = "<" + std::string(200, '7') + "@host>";
  const std::string secret(150, 's');
  EXPECT_EQ(APOPDigest(key, secret), MD5Hex(MD5String(key + secret)));
}

}  // namespace
