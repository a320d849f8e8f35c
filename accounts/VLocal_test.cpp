// Local delivery: the headers of a stored copy, routing, and delivery through the real queue
// files, enqueuer, host queue and dequeuer into the accounts' INBOX files.

#include "accounts/VLocal.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "accounts/VAccountsTestFixture.h"
#include "core/VServer.h"
#include "queue/VEnvelope.h"
#include "queue/VMessage.h"
#include "queue/VRouter.h"
#include "queue/VTempFile.h"

namespace {

// ---- Headers --------------------------------------------------------------------------------

TEST(VLocalHeadersTest, ReturnPath) {
  struct Case {
    std::string path;
    std::string expected;
  };
  for (const Case& c : std::vector<Case>{{"<a@b.c>", "Return-Path: <a@b.c>\r\n"},
                                         {"<>", "Return-Path: <>\r\n"},
                                         {"", "Return-Path: <Unknown>\r\n"}}) {
    std::string headers = "X: 1\r\n";
    VLocal::AddReturnPathHeader(headers, c.path);
    EXPECT_EQ(headers, "X: 1\r\n" + c.expected) << c.path;
  }
}

TEST(VLocalHeadersTest, RealToListsEachRecipientAndFoldsLongLines) {
  const std::string long195(195, 'x');
  const std::string long196(196, 'y');
  const std::string a60 = std::string(60, 'a') + "@e.com";  // 66 characters
  struct Case {
    std::vector<std::string> addresses;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{}, ""},
      {{""}, ""},
      {{"u@e.com"}, "X-Real-To: u@e.com\r\n"},
      {{"u@e.com", "v%w@e.com"}, "X-Real-To: u@e.com, v@w@e.com\r\n"},
      {{"a%b%host.org"}, "X-Real-To: a%b@host.org\r\n"},
      {{"", long196, "u@e.com"}, "X-Real-To: u@e.com\r\n"},
      {{long195}, "X-Real-To: " + long195 + "\r\n"},
      // "X-Real-To: " + 66 = 77 characters; the next address goes on a continuation line.
      {{a60, "b@e.com"}, "X-Real-To: " + a60 + ",\r\n b@e.com\r\n"},
      {{"b@e.com", a60, a60}, "X-Real-To: b@e.com,\r\n " + a60 + ",\r\n " + a60 + "\r\n"},
  };
  for (const Case& c : cases) {
    std::string headers;
    VLocal::AddXRealToHeaders(headers, c.addresses);
    EXPECT_EQ(headers, c.expected) << c.addresses.size() << " addresses";
  }
  // Exactly 70 characters so far plus the comma stays on the line.
  std::string headers;
  const std::string first(46, 'f');   // "X-Real-To: " + 46 = 57, + "," = 58
  const std::string second(12, 's');  // 58 + 12 = 70: not past the width
  VLocal::AddXRealToHeaders(headers, {first, second, "t"});
  EXPECT_EQ(headers, "X-Real-To: " + first + ", " + second + ",\r\n t\r\n");
}

TEST(VLocalHeadersTest, OnlyLastingConditionsAreFinal) {
  for (const char* text :
       {"unknown user account", "account disabled", "account is full (quota exceeded)",
        "mailbox does not exist", "distribution prohibited"}) {
    EXPECT_TRUE(VLocal::IsPermanentDeliveryError(text)) << text;
  }
  for (const char* text : {"failed to open the mailbox file", "failed to write the mailbox file",
                           "failed to read the account settings", "failed to allocate a lock"}) {
    EXPECT_FALSE(VLocal::IsPermanentDeliveryError(text)) << text;
  }
}

// ---- Routing --------------------------------------------------------------------------------

class VLocalRoutingTest : public VAccountsTest {
 protected:
  void SetUp() override {
    saved_ = ServerDomainName;
    ServerDomainName = "example.com";
    VAccountsTest::SetUp();
    ASSERT_TRUE(VDomain::CreateDomain("second.test").ok());
    ASSERT_TRUE(VDomain::MainDomain()->createAccount("user", "macnt").ok());
    ASSERT_TRUE(VDomain::FindDomain("second.test")->createAccount("bob", "macnt").ok());
  }
  void TearDown() override {
    VAccountsTest::TearDown();
    ServerDomainName = saved_;
  }
  static void setDomain(std::string_view domain, std::string_view unknown, std::string_view all) {
    VSettings settings;
    settings.addString(unknown, "MailToUnknown");
    settings.addString(all, "MailToAll");
    ASSERT_TRUE(VDomain::FindDomain(domain)->updateOptions(settings).ok());
  }
  std::string saved_;
};

TEST_F(VLocalRoutingTest, RoutesTheServersOwnDomains) {
  VLocal local;
  struct Case {
    std::string domain;
    std::string localName;
    bool final;
    std::string all;      // MailToAll of both domains
    std::string outcome;  // "-" not taken, "error text", or "=queue localName"
  };
  const std::vector<Case> cases = {
      {"", "User", false, "Rejected", "-"},
      {"", "User", true, "Rejected", "=user User@example.com"},
      {"", "\"us\\er\"", true, "Rejected", "=user \"us\\er\"@example.com"},
      {"second.test", "BOB", true, "Rejected", "=bob@second.test BOB@second.test"},
      {"", "nobody", true, "Rejected", "account unknown"},
      {"", "all", true, "Rejected", "account unknown"},
      {"", "*", true, "Rejected", "account unknown"},
      {"", "all", true, "Distributed", "=* all@example.com"},
      {"second.test", "all", true, "Distributed", "=*@second.test all@second.test"},
      {"nowhere.org", "x", true, "Rejected", "-"},
      {"Bob.LOCAL", "x", false, "Rejected", "=bob x@Bob.LOCAL"},
      {"bob%second.test.local", "x", false, "Rejected", "=bob%second.test x@bob%second.test.local"},
      {"bob@nowhere.local", "x", false, "Rejected", "account unknown"},
      {"*.local", "x", false, "Distributed", "account unknown"},
      {"*@second.test.local", "x", true, "Distributed", "account unknown"},
      {"a b.local", "x", false, "Rejected", "account unknown"},
      {".local", "x", false, "Rejected", "-"},
  };
  for (const Case& c : cases) {
    setDomain("", "Rejected", c.all);
    setDomain("second.test", "Rejected", c.all);
    std::string domain = c.domain;
    std::string localName = c.localName;
    const std::optional<VRouteResult> result = local.routeAddress(domain, localName, c.final);
    std::string outcome = "-";
    if (result && result->isError()) {
      outcome = result->text();
    } else if (result && result->isAccepted()) {
      outcome = "=" + domain + " " + localName;
    } else if (result) {
      outcome = "rerouted to " + localName + "@" + domain;
    }
    EXPECT_EQ(outcome, c.outcome) << c.localName << "@" << c.domain << " final=" << c.final;
  }
}

TEST_F(VLocalRoutingTest, UnknownAccountsFollowTheDomainsChoice) {
  VLocal local;
  struct Case {
    std::string action;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {"Rejected", "account unknown"},
      {"Accepted and Bounced", "=nobody nobody@example.com"},
      {"Discarded", "rerouted to null@"},
  };
  for (const Case& c : cases) {
    setDomain("", c.action, "Rejected");
    std::string domain;
    std::string localName = "nobody";
    const std::optional<VRouteResult> result = local.routeAddress(domain, localName, true);
    ASSERT_TRUE(result.has_value()) << c.action;
    std::string outcome = result->isError()      ? result->text()
                          : result->isAccepted() ? "=" + domain + " " + localName
                                                 : "rerouted to " + localName + "@" + domain;
    EXPECT_EQ(outcome, c.outcome) << c.action;
  }
}

TEST(LocalJunkMark, OnlyTheSpamFieldsOfTheHeaderBlockCount) {
  const struct {
    const char* text;
    bool junk;
  } cases[] = {
      {"X-Spam: Yes\r\nAuthentication-Results: mx; none\r\n\r\nbody\r\n", true},
      {"From: a@b\nx-spam-flag:  YES \n\nbody\n", true},
      {"From: a@b\r\nX-Spam: No\r\nX-Spam-Status: Yes, score=9\r\n\r\n", false},
      {"From: a@b\r\n\r\nX-Spam: Yes\r\n", false},  // in the body
      {"Subject: X-Spam: Yes\r\n\r\n", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(VLocal::IsMarkedAsJunk(c.text), c.junk) << c.text;
  }
}

}  // namespace
