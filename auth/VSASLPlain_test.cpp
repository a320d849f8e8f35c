#include "auth/VSASLPlain.h"

#include <gtest/gtest.h>

#include "crypto/VDigest.h"

namespace {

TEST(VSASLPlainTest, ReadsTheThreePartsAndRefusesAnythingElse) {
  using namespace std::string_literals;
  const auto read = ReadSASLPlain(Base64Encode("admin\0alice\0open sesame"s));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->authorization, "admin");
  EXPECT_EQ(read->user, "alice");
  EXPECT_EQ(read->password, "open sesame");
  const auto self = ReadSASLPlain(Base64Encode("\0alice\0"s));
  ASSERT_TRUE(self);
  EXPECT_EQ(self->authorization, "");
  EXPECT_EQ(self->password, "");
  const std::string refused[] = {
      "",                                    // nothing
      Base64Encode("alice"),                 // no separators
      Base64Encode("\0alice"s),              // one separator
      Base64Encode("\0alice\0pass\0more"s),  // a third one
      "AGFsaWNlAHBhc3M",                     // not a multiple of four
      "AGFs aWNlAHBhc3M=",                   // a blank inside
      "AG=saWNlAHBhc3M=",                    // padding in the middle
      "AGFsaWNlAHBhc3M*",                    // outside the alphabet
  };
  for (const std::string& text : refused) {
    EXPECT_FALSE(ReadSASLPlain(text)) << text;
  }
}

}  // namespace
