#include "core/VCharsets.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace {

// RFC 3501 5.1.3, its example and the forms it calls illegal, both ways.
TEST(VCharsetsTest, ModifiedUTF7MailboxNames) {
  const struct {
    std::string wire;
    std::optional<std::string> utf8;  // none: the wire form is refused
  } cases[] = {
      {"INBOX", "INBOX"},
      {"~peter/mail/&U,BTFw-/&ZeVnLIqe-",
       "~peter/mail/\xE5\x8F\xB0\xE5\x8C\x97/\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E"},
      {"Entw&APw-rfe",
       "Entw\xC3\xBC"
       "rfe"},
      {"Tom &- Jerry", "Tom & Jerry"},
      {"&2D3eAA-", "\xF0\x9F\x98\x80"},      // outside the BMP: a surrogate pair
      {"&Jjo!", std::nullopt},               // unended
      {"&U,BTFw-&ZeVnLIqe-", std::nullopt},  // two sequences side by side
      {"&AGE-", std::nullopt},               // plain ASCII written encoded
      {"caf\xC3\xA9", std::nullopt},         // 8-bit bytes
      {"a&b", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MailboxNameFromModifiedUTF7(c.wire), c.utf8) << c.wire;
    if (c.utf8) {
      EXPECT_EQ(MailboxNameToModifiedUTF7(*c.utf8), c.wire) << c.wire;
    }
  }
  EXPECT_EQ(MailboxNameToModifiedUTF7("\xC3"), std::nullopt);  // not UTF-8
}

TEST(VCharsetsTest, ConvertsCharsetsToUTF8) {
  EXPECT_EQ(ConvertToUTF8("ISO-8859-1", "J\xF8rn"), "J\xC3\xB8rn");
  EXPECT_EQ(ConvertToUTF8("windows-1252", "\x80"), "\xE2\x82\xAC");
  EXPECT_EQ(ConvertToUTF8("utf-8", "\xC3\xA9"), "\xC3\xA9");
  EXPECT_EQ(ConvertToUTF8("UTF-8",
                          "a\xFF"
                          "b"),
            "a\xEF\xBF\xBD"
            "b");  // replaced
  EXPECT_EQ(ConvertToUTF8("x-no-such-charset", "a"), std::nullopt);
  EXPECT_EQ(ConvertToUTF8("", "a"), std::nullopt);
  EXPECT_EQ(ConvertToUTF8(std::string(65, 'u'), "a"), std::nullopt);
}

}  // namespace
