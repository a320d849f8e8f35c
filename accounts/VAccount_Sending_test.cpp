/*
 * Tests the sending limits with a clock the tests control. SetUp installs TestNow as the sending
 * clock and opens the account sam. TearDown releases the account before the real clock returns.
 * Limits are set in the domain's options and the account's own options, and theNow is moved across
 * day boundaries to see the counts restart.
 */
#include "accounts/VAccount.h"

#include <gtest/gtest.h>

#include "accounts/VAccountsTestFixture.h"
#include "accounts/VDomain.h"

namespace {

// Read by TestNow. Tests move it to change the day.
std::uint32_t theNow = 0;

std::uint32_t TestNow() {
  return theNow;
}

class VAccountSendingTest : public VAccountsTest {
 protected:
  void SetUp() override {
    VAccountsTest::SetUp();
    theNow = 1700000000;  // 2023-11-14 22:13:20 GMT
    // Installed before the account is opened, so every count of these tests uses this clock.
    VAccount::SetSendingClock(&TestNow);
    ASSERT_TRUE(VDomain::MainDomain()->createAccount("sam", "macnt").ok());
    account_ = open("sam");
    ASSERT_TRUE(account_);
  }
  void TearDown() override {
    // The handle goes first, then the real clock, then the fixture's teardown.
    account_.reset();
    VAccount::SetSendingClock(nullptr);
    VAccountsTest::TearDown();
  }
  // Copies the domain settings, adds both limits as strings and writes them back, so other domain
  // options stay.
  void setDomainLimits(const char* messages, const char* recipients) {
    VSettings settings = *VDomain::MainDomain()->options()->settings;
    settings.addString(messages, VDomain::keyMaxMessagesPerDay);
    settings.addString(recipients, VDomain::keyMaxNewRecipientsPerDay);
    ASSERT_TRUE(VDomain::MainDomain()->updateOptions(settings).ok());
  }

  VAccountHandle account_;
};

TEST_F(VAccountSendingTest, DomainLimitsAccountOverridesAndDefaults) {
  // Neither the domain nor the account sets a limit here.
  EXPECT_EQ(account_->sendingLimits().maxMessages, VAccount::kDefaultMaxMessagesPerDay);
  EXPECT_EQ(account_->sendingLimits().maxNewRecipients, VAccount::kDefaultMaxNewRecipientsPerDay);
  setDomainLimits("5", "7");
  EXPECT_EQ(account_->sendingLimits().maxMessages, 5);
  EXPECT_EQ(account_->sendingLimits().maxNewRecipients, 7);
  // The account's own value overrides the domain's for messages only. Recipients keep the domain's
  // 7.
  ASSERT_TRUE(account_->modifyOptions(
      [](VSettings& settings) { settings.addString("9", VDomain::keyMaxMessagesPerDay); }));
  EXPECT_EQ(account_->sendingLimits().maxMessages, 9);
  EXPECT_EQ(account_->sendingLimits().maxNewRecipients, 7);
}

// The limits hold for the day and start again with the next one; a recipient sent to before
// never counts again, whatever its letter case, also after the account was closed.
TEST_F(VAccountSendingTest, LimitsOfTheDayAndItsEnd) {
  setDomainLimits("2", "2");
  // Admit, then count, as one submission would.
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(account_->admitMessage().ok()) << i;
    account_->countMessage();
  }
  const VStatus full = account_->admitMessage();
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.text(), "daily message limit of the account reached (2)");

  EXPECT_TRUE(account_->admitRecipient("a@x.test").ok());
  EXPECT_TRUE(account_->admitRecipient("b@x.test").ok());
  EXPECT_TRUE(account_->admitRecipient("A@X.test").ok());  // known: not new
  const VStatus refused = account_->admitRecipient("c@x.test");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.text(), "daily limit of new recipients of the account reached (2)");
  EXPECT_EQ(account_->sendingCounts().messages, 2);
  EXPECT_EQ(account_->sendingCounts().newRecipients, 2);
  const std::optional<VSettingsValue> recorded =
      account_->getInfoForKey(VAccount::keySendingRefused);
  ASSERT_TRUE(recorded && recorded->asString());
  EXPECT_NE(recorded->asString()->find("new recipients"), std::string::npos);
  EXPECT_TRUE(log_.mentions("sending refused"));

  // The last second of the day, then the next day.
  theNow = 1700000000 / 86400 * 86400 + 86399;
  EXPECT_FALSE(account_->admitMessage().ok());
  theNow += 1;
  EXPECT_EQ(account_->sendingCounts().messages, 0);
  EXPECT_TRUE(account_->admitMessage().ok());
  // c was refused yesterday and never recorded, so today it counts as new.
  EXPECT_TRUE(account_->admitRecipient("c@x.test").ok());

  // Known recipients survive the account's closing; the day's counts too.
  account_->countMessage();
  // Reopening reads the counts from the info and the known recipients from the file, so b is still
  // known and not counted.
  account_.reset();
  account_ = open("sam");
  ASSERT_TRUE(account_);
  EXPECT_EQ(account_->sendingCounts().messages, 1);
  EXPECT_EQ(account_->sendingCounts().newRecipients, 1);
  EXPECT_TRUE(account_->admitRecipient("b@x.test").ok());
  EXPECT_EQ(account_->sendingCounts().newRecipients, 1);
  // 0 is no limit.
  setDomainLimits("0", "0");
  // 0 means no limit, because every check needs a limit above zero.
  for (int i = 0; i < 5; ++i) {
    account_->countMessage();
    EXPECT_TRUE(account_->admitRecipient("n" + std::to_string(i) + "@x.test").ok());
  }
  EXPECT_TRUE(account_->admitMessage().ok());
}

// What the account's Sieve script sends on its own has budgets of its own: strangers writing
// to a forwarding account never use up what its owner may submit, nor one budget the other.
TEST_F(VAccountSendingTest, RedirectsAndAutoRepliesHaveBudgetsOfTheirOwn) {
  using Kind = VAccount::AutomaticMessage;
  EXPECT_EQ(account_->sendingLimits().maxRedirects, VAccount::kDefaultMaxRedirectsPerDay);
  EXPECT_EQ(account_->sendingLimits().maxAutoReplies, VAccount::kDefaultMaxAutoRepliesPerDay);
  // Messages 1 and recipients 1 in the domain, redirects 3 in the domain, automatic replies 2 in
  // the account's own options.
  setDomainLimits("1", "1");
  VSettings settings = *VDomain::MainDomain()->options()->settings;
  settings.addString("3", VDomain::keyMaxRedirectsPerDay);
  ASSERT_TRUE(VDomain::MainDomain()->updateOptions(settings).ok());
  ASSERT_TRUE(account_->modifyOptions(
      [](VSettings& own) { own.addString("2", VDomain::keyMaxAutoRepliesPerDay); }));
  // Each admitted redirect is counted at once, so the fourth call sees 3.
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(account_->admitAutomatic(Kind::kRedirect).ok()) << i;
  }
  const VStatus redirects = account_->admitAutomatic(Kind::kRedirect);
  ASSERT_FALSE(redirects.ok());
  EXPECT_EQ(redirects.text(), "daily redirect limit of the account reached (3)");
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(account_->admitAutomatic(Kind::kAutoReply).ok()) << i;
  }
  const VStatus replies = account_->admitAutomatic(Kind::kAutoReply);
  ASSERT_FALSE(replies.ok());
  EXPECT_EQ(replies.text(), "daily limit of automatic replies of the account reached (2)");
  // The owner's own budgets are untouched.
  EXPECT_EQ(account_->sendingCounts().messages, 0);
  EXPECT_EQ(account_->sendingCounts().newRecipients, 0);
  // The message limit is 1 and nothing is counted, so this passes.
  EXPECT_TRUE(account_->admitMessage().ok());
  EXPECT_TRUE(account_->admitRecipient("a@x.test").ok());
  EXPECT_EQ(account_->sendingCounts().redirects, 3);
  EXPECT_EQ(account_->sendingCounts().autoReplies, 2);
  // The next day starts them again.
  theNow = 1700000000 / 86400 * 86400 + 86400;
  EXPECT_TRUE(account_->admitAutomatic(Kind::kRedirect).ok());
  EXPECT_TRUE(account_->admitAutomatic(Kind::kAutoReply).ok());
  // Only the redirect admitted just now is counted.
  EXPECT_EQ(account_->sendingCounts().redirects, 1);
}

}  // namespace
