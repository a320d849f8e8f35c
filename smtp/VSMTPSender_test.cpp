#include "smtp/VSMTPSender.h"

#include <gtest/gtest.h>

#include "core/VSettings.h"

namespace {

// alias.test and *.alias.test are redirected to the main domain, far.test to other.test.
std::string Destination(std::string_view domain) {
  if (domain.empty() || domain == "alias.test" || domain.ends_with(".alias.test")) {
    return "mail.zelmora.test";
  }
  if (domain == "far.test") {
    return "other.test";
  }
  return std::string(domain);
}

TEST(VSMTPSenderTest, OwnAddressesAreTheNameAtEveryNameOfTheDomainAndSendAs) {
  VOwnAddresses bob;
  bob.accountName = "bob";
  bob.domainName = "mail.zelmora.test";
  bob.sendAs = ReadSendAsAddresses(VSettingsValue("sales@other.test, news@mail.zelmora.test"));
  struct Case {
    const char* local;
    const char* domain;
    bool own;
  };
  const Case cases[] = {
      {"bob", "mail.zelmora.test", true},
      {"BOB", "Mail.Zelmora.Test", true},
      {"bob", "", true},
      {"bob", "alias.test", true},
      {"bob", "x.alias.test", true},
      {"bob", "other.test", false},
      {"bob", "far.test", false},
      {"alice", "mail.zelmora.test", false},
      {"bobby", "mail.zelmora.test", false},
      {"sales", "other.test", true},
      {"Sales", "OTHER.test", true},
      {"sales", "mail.zelmora.test", false},
      {"news", "mail.zelmora.test", true},
      {"news", "alias.test", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsOwnAddress(bob, c.local, c.domain, Destination), c.own)
        << c.local << "@" << c.domain;
  }
  VOwnAddresses master = bob;
  master.anyone = true;
  EXPECT_TRUE(IsOwnAddress(master, "ceo", "bank.test", Destination));

  // An account of a secondary domain: far.test is one of its names.
  VOwnAddresses carol{false, "carol", "other.test", {}};
  EXPECT_TRUE(IsOwnAddress(carol, "carol", "far.test", Destination));
  EXPECT_FALSE(IsOwnAddress(carol, "carol", "mail.zelmora.test", Destination));
  EXPECT_FALSE(IsOwnAddress(carol, "carol", "", Destination));
}

TEST(VSMTPSenderTest, SendAsIsATextOrAnArrayOfTexts) {
  EXPECT_EQ(ReadSendAsAddresses(VSettingsValue(" a@x.test,b@y.test  c@z.test ,")),
            (std::vector<std::string>{"a@x.test", "b@y.test", "c@z.test"}));
  EXPECT_EQ(ReadSendAsAddresses(VSettingsValue(VSettingsArray{"a@x.test", "b@y.test, c@z.test"})),
            (std::vector<std::string>{"a@x.test", "b@y.test", "c@z.test"}));
  EXPECT_TRUE(ReadSendAsAddresses(VSettingsValue()).empty());
}

TEST(VSMTPSenderTest, FromHeaderAddressesReadsEveryFromField) {
  struct Case {
    const char* headers;
    std::optional<std::vector<std::string>> addresses;  // "local@domain"
  };
  using List = std::vector<std::string>;
  const Case cases[] = {
      {"Subject: x\r\nFrom: bob@a.test\r\n\r\nFrom: eve@b.test\r\n", List{"bob@a.test"}},
      {"from :  \"Bob Smith\" <bob@a.test>\r\nTo: x@y\r\n", List{"bob@a.test"}},
      {"From: bob@a.test (Bob),\r\n\t<carol@c.test>\r\n", List{"bob@a.test", "carol@c.test"}},
      {"From: =?UTF-8?Q?B=C3=B6b?= <bob@a.test>\r\n", List{"bob@a.test"}},
      {"From: a@a.test\r\nFrom: eve@e.test\r\n", List{"a@a.test", "eve@e.test"}},
      {"Subject: no sender\r\nReply-To: eve@e.test\r\n", List{}},
      {"From-Address: eve@e.test\r\nX-From: eve@e.test\n", List{}},
      {"From:\r\n", std::nullopt},
      {"From: bob@a.test eve@e.test\r\n", std::nullopt},
      {"From: undisclosed:;\r\n", std::nullopt},
      {"From: bob@a.test,\r\n", std::nullopt},
  };
  for (const Case& c : cases) {
    std::optional<std::vector<VHeaderAddress>> got = FromHeaderAddresses(c.headers);
    ASSERT_EQ(got.has_value(), c.addresses.has_value()) << c.headers;
    if (!got) {
      continue;
    }
    List text;
    for (const VHeaderAddress& address : *got) {
      text.push_back(address.localName + "@" + address.domainName);
    }
    EXPECT_EQ(text, *c.addresses) << c.headers;
  }
}

}  // namespace
