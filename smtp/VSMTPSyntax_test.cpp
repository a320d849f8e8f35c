/*
 * Tests HELO name acceptance, the IPv6-literal refusal, xtext validation and ORCPT decoding and
 * encoding, each through a table of inputs and expected results.
 */
#include "smtp/VSMTPSyntax.h"

#include <string>

#include <gtest/gtest.h>

TEST(VSMTPSyntaxTest, HelloNames) {
  // Four labels of 63 characters plus three dots make exactly 255, the limit; one more character
  // must be refused.
  const std::string longest = std::string(63, 'a') + "." + std::string(63, 'b') + "." +
                              std::string(63, 'c') + "." + std::string(63, 'd');
  ASSERT_EQ(longest.size(), kHelloNameMax);
  // Control characters, NUL and line ends are refused, as are empty labels other than one trailing
  // dot, IPv4 literals with too few parts or an octet above 255, and IPv6 literals without the tag
  // or with two "::".
  const struct {
    std::string name;
    bool taken;
  } cases[] = {
      {"mail.example.com", true},
      {"mail.example.com.", true},
      {"localhost", true},
      {"a-b.c1", true},
      {"[192.0.2.1]", true},
      {"[IPv6:2001:db8::1]", true},
      {"[IPv6:::1]", true},
      {"[ipv6:1:2:3:4:5:6:1.2.3.4]", true},
      {longest, true},
      {longest + "e", false},
      {"", false},
      {".", false},
      {"a..b", false},
      {".a", false},
      {"a.b..", false},
      {"bad_name.example", false},
      {std::string("a\0b", 3), false},
      {"a\x1b[31mred", false},
      {"a\r\nb", false},
      {"[192.0.2]", false},
      {"[300.1.1.1]", false},
      {"[IPv6:zz::1]", false},
      {"[IPv6:1:2:3:4:5:6:7::]", false},  // RFC 5321: "::" stands for two groups at least
      {"[IPv6:1::2::3]", false},
      {"[IPv6:...]", false},
      {"[2001:db8::1]", false},
      {"[X-tag:abc]", false},
      {"[]", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(IsHelloName(c.name), c.taken) << "'" << c.name << "'";
}

// Only a literal with the IPv6 tag and a bad address is refused as such; other literals and
// plain domains are left to the router, as before.
TEST(VSMTPSyntaxTest, BadIPv6Literals) {
  // A missing closing bracket, an empty address, nine groups, non-hex digits and a "::" standing
  // for one group all count as bad; the tag matches in any letter case.
  const struct {
    const char* domain;
    bool bad;
  } cases[] = {
      {"[IPv6:::1]", false},
      {"[IPV6:2001:DB8::1]", false},
      {"[IPv6:::ffff:127.0.0.1]", false},
      {"[IPv6:::1", true},
      {"[IPv6:]", true},
      {"[IPv6:1:2:3:4:5:6:7:8:9]", true},
      {"[ipv6:gggg::1]", true},
      {"[IPv6:1:2:3:4:5:6:7::]", true},
      {"[127.0.0.1]", false},
      {"[X-tag:abc]", false},
      {"example.test", false},
      {"", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(IsBadIPv6Literal(c.domain), c.bad) << c.domain;
}

TEST(VSMTPSyntaxTest, XText) {
  // A '+' needs two hex digits after it, and bytes outside '!' to '~', such as DEL or UTF-8, are
  // refused.
  const struct {
    std::string text;
    bool valid;
  } cases[] = {
      {"QQ314159", true}, {"a+2Bb", true}, {"+41", true},   {"!~", true},
      {"", false},        {"a b", false},  {"a=b", false},  {"a+", false},
      {"a+4", false},     {"a+4G", false}, {"\x7f", false}, {"caf\xc3\xa9", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(IsXText(c.text), c.valid) << "'" << c.text << "'";
}

TEST(VSMTPSyntaxTest, OriginalRecipients) {
  EXPECT_EQ(DecodeOriginalRecipient("rfc822;bob@example.com"), "rfc822;bob@example.com");
  EXPECT_EQ(DecodeOriginalRecipient("rfc822;a+2Bb@example.com"), "rfc822;a+b@example.com");
  EXPECT_EQ(DecodeOriginalRecipient("rfc822;a+20b@x"), "rfc822;a b@x");
  // Refused: no ';', an empty type, a blank in the type, an empty address, '=' unencoded, and a
  // decoded CR or DEL.
  const char* refused[] = {"bob@example.com", ";bob@example.com", "rfc 822;bob@x", "rfc822;",
                           "rfc822;a+0Db",    "rfc822;a+7Fb",     "rfc822;a=b"};
  for (const char* value : refused)
    EXPECT_EQ(DecodeOriginalRecipient(value), std::nullopt) << value;
  // The type makes the value 507 characters, over kOriginalRecipientMax.
  EXPECT_EQ(DecodeOriginalRecipient("rfc822;" + std::string(kOriginalRecipientMax, 'a')),
            std::nullopt);
  // Passed on to a relay, the address goes back into xtext and decodes to the same.
  EXPECT_EQ(EncodeOriginalRecipient("rfc822;a+b=c d@x"), "rfc822;a+2Bb+3Dc+20d@x");
  EXPECT_EQ(DecodeOriginalRecipient(EncodeOriginalRecipient("rfc822;a+b=c d@x")),
            "rfc822;a+b=c d@x");
}
