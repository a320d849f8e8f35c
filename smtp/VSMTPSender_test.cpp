/*
 * Tests which addresses an account may send as, how send-as settings are read from a text or an
 * array, and the refusals ForeignSenderFields gives; a local Destination function supplies the
 * domain redirections that IsOwnAddress follows.
 */
#include "smtp/VSMTPSender.h"

#include <gtest/gtest.h>

#include "core/VSettings.h"

namespace {

// alias.test and *.alias.test are redirected to the main domain, far.test to other.test.
std::string Destination(std::string_view domain) {
  // An empty domain maps to the main domain too, which is why "bob" with no domain is own for bob
  // but not for carol of other.test.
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
  // With anyone set, even an address at an unrelated domain counts as own.
  master.anyone = true;
  EXPECT_TRUE(IsOwnAddress(master, "ceo", "bank.test", Destination));

  // An account of a secondary domain: far.test is one of its names.
  VOwnAddresses carol{false, "carol", "other.test", {}};
  EXPECT_TRUE(IsOwnAddress(carol, "carol", "far.test", Destination));
  EXPECT_FALSE(IsOwnAddress(carol, "carol", "mail.zelmora.test", Destination));
  EXPECT_FALSE(IsOwnAddress(carol, "carol", "", Destination));
}

TEST(VSMTPSenderTest, SendAsIsATextOrAnArrayOfTexts) {
  // Separators may be commas, blanks or both, empty items are dropped, and each array element is
  // split the same way.
  EXPECT_EQ(ReadSendAsAddresses(VSettingsValue(" a@x.test,b@y.test  c@z.test ,")),
            (std::vector<std::string>{"a@x.test", "b@y.test", "c@z.test"}));
  EXPECT_EQ(ReadSendAsAddresses(VSettingsValue(VSettingsArray{"a@x.test", "b@y.test, c@z.test"})),
            (std::vector<std::string>{"a@x.test", "b@y.test", "c@z.test"}));
  EXPECT_TRUE(ReadSendAsAddresses(VSettingsValue()).empty());
}

// The fields that say who sends, read as mail readers and DMARC read them: each must name
// only own addresses, and there must be exactly one From field with an address.
TEST(VSMTPSenderTest, SenderFieldsMustNameOwnAddresses) {
  // The check passed in accepts just two exact, case-sensitive addresses.
  const auto own = [](std::string_view localName, std::string_view domainName) {
    const std::string address = std::string(localName) + "@" + std::string(domainName);
    return address == "bob@a.test" || address == "carol@a.test";
  };
  const std::string fine;
  const std::string oneFrom = "exactly one From: field with an address is needed";
  const std::string foreignFrom = "From: address not owned by the logged-in user";
  struct Case {
    const char* headers;
    std::string refusal;  // empty: may be sent
  };
  const Case cases[] = {
      {"Subject: x\r\nFrom: bob@a.test\r\n\r\nFrom: eve@e.test\r\n", fine},
      {"from :  \"Bob Smith\" <bob@a.test>\r\nTo: x@y\r\n", fine},
      {"From: bob@a.test (Bob),\r\n\t<carol@a.test>\r\n", fine},
      {"From: =?UTF-8?Q?B=C3=B6b?= <bob@a.test>\r\n", fine},
      {"From: bob@a.test,\r\n", fine},
      {"From: <@e.test:bob@a.test>\r\n", fine},
      {"From: bob@a.test\r\nSender: carol@a.test\r\nResent-From: bob@a.test\r\n", fine},
      {"From: bob@a.test\r\nX-Sender: eve@e.test\r\nFrom-Address: eve@e.test\r\n", fine},
      {"From: bob@a.test, eve@e.test\r\n", foreignFrom},
      // What a reader shows is eve@e.test: no relay is folded into the local part.
      {"From: <@a.test:eve@e.test>\r\n", foreignFrom},
      {"From: bob%a.test@e.test\r\n", foreignFrom},
      {"From: bob@a.test eve@e.test\r\n", "From: field is not a list of addresses"},
      {"From: bob@a.test\r\nSender: bob@a.test (\r\n", "Sender: field is not a list of addresses"},
      {"From: bob@a.test\r\nSender: eve@e.test\r\n",
       "Sender: address not owned by the logged-in user"},
      {"From: bob@a.test\r\nResent-From: Eve <eve@e.test>\r\n",
       "Resent-From: address not owned by the logged-in user"},
      {"From: bob@a.test\r\nResent-Sender: eve@e.test\r\n",
       "Resent-Sender: address not owned by the logged-in user"},
      {"From: bob@a.test\r\nFrom: carol@a.test\r\n", oneFrom},
      {"Subject: no sender\r\nReply-To: bob@a.test\r\n", oneFrom},
      {"From:\r\n", oneFrom},
      {"From: undisclosed:;\r\n", oneFrom},
  };
  for (const Case& c : cases) {
    // nullopt becomes the empty string, so both outcomes compare against one column.
    EXPECT_EQ(ForeignSenderFields(c.headers, own).value_or(""), c.refusal) << c.headers;
  }
}

}  // namespace
