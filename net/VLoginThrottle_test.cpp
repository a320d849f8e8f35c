#include "net/VLoginThrottle.h"

#include <string>

#include <gtest/gtest.h>

namespace {

constexpr std::uint32_t kGuesserIPv4 = 0xc0000205;  // 192.0.2.5
const VIPAddress kGuesser = VIPAddress::FromIPv4(kGuesserIPv4);
const VIPAddress kOther = VIPAddress::FromIPv4(0xc0000206);
const VIPAddress kLoopback = VIPAddress::FromIPv4(0x7f000001);
const VIPAddress kUnknown;  // 0.0.0.0

VIPAddress IPv6(const char* text) {
  return *VIPAddress::Parse(text);
}

std::chrono::steady_clock::time_point theNow;

std::chrono::steady_clock::time_point TestNow() {
  return theNow;
}

class VLoginThrottleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VLoginThrottle::Reset();
    theNow = std::chrono::steady_clock::time_point() + std::chrono::hours(1);
    VLoginThrottle::SetClock(&TestNow);
  }
  void TearDown() override {
    VLoginThrottle::SetClock(nullptr);
    VLoginThrottle::Reset();
  }
  static void set(const char* key, const char* value) {
    VSettings settings;
    settings.addString(value, key);
    ASSERT_TRUE(VLoginThrottle::SetSettings(settings));
  }
  static void advance(std::chrono::seconds by) { theNow += by; }
};

// One address guesses through several protocols: the failures add up wherever they happen,
// the limit shuts every protocol at once, other addresses go on, and the window's end opens
// it again.
TEST_F(VLoginThrottleTest, AddressLimitAcrossProtocolsAndItsWindow) {
  set(VLoginThrottle::keyLoginFailureLimit, "3");
  set(VLoginThrottle::keyLoginFailureWindow, "5m");
  const VMetricProtocol protocols[] = {VMetricProtocol::kSMTP, VMetricProtocol::kPOP,
                                       VMetricProtocol::kIMAP};
  for (const VMetricProtocol protocol : protocols) {
    EXPECT_FALSE(VLoginThrottle::Refuses(kGuesser, protocol));
    VLoginThrottle::CountFailure(kGuesser, "alice");
    advance(std::chrono::seconds(10));
  }
  for (const VMetricProtocol protocol :
       {VMetricProtocol::kSMTP, VMetricProtocol::kPOP, VMetricProtocol::kIMAP,
        VMetricProtocol::kHTTP, VMetricProtocol::kPWD}) {
    EXPECT_TRUE(VLoginThrottle::Refuses(kGuesser, protocol));
  }
  EXPECT_FALSE(VLoginThrottle::Refuses(kOther, VMetricProtocol::kIMAP));
  // Refused attempts are no failures of their own: the window ends 5 minutes after the
  // first failure, not after the last attempt.
  VLoginThrottle::CountFailure(kGuesser, "alice");
  advance(std::chrono::seconds(300 - 30 - 1));
  EXPECT_TRUE(VLoginThrottle::Refuses(kGuesser, VMetricProtocol::kPOP));
  advance(std::chrono::seconds(1));
  EXPECT_FALSE(VLoginThrottle::Refuses(kGuesser, VMetricProtocol::kPOP));
  // A new window counts from zero.
  VLoginThrottle::CountFailure(kGuesser, "alice");
  VLoginThrottle::CountFailure(kGuesser, "alice");
  EXPECT_FALSE(VLoginThrottle::Refuses(kGuesser, VMetricProtocol::kPOP));
  VLoginThrottle::CountFailure(kGuesser, "alice");
  EXPECT_TRUE(VLoginThrottle::Refuses(kGuesser, VMetricProtocol::kPOP));
  // 0 turns the address limit off.
  set(VLoginThrottle::keyLoginFailureLimit, "0");
  EXPECT_FALSE(VLoginThrottle::Refuses(kGuesser, VMetricProtocol::kPOP));
}

// Loopback is an address like any other unless the setting exempts trusted hosts; address 0
// (unknown) is never throttled.
TEST_F(VLoginThrottleTest, TrustedHostsAreExemptOnlyWhenASettingSaysSo) {
  set(VLoginThrottle::keyLoginFailureLimit, "1");
  VLoginThrottle::CountFailure(kLoopback, "bob");
  VLoginThrottle::CountFailure(kUnknown, "bob");
  EXPECT_TRUE(VLoginThrottle::Refuses(kLoopback, VMetricProtocol::kIMAP));
  EXPECT_FALSE(VLoginThrottle::Refuses(kUnknown, VMetricProtocol::kIMAP));
  set(VLoginThrottle::keyLoginThrottleExemptTrusted, "YES");
  EXPECT_FALSE(VLoginThrottle::Refuses(kLoopback, VMetricProtocol::kIMAP));
  VLoginThrottle::CountFailure(kGuesser, "bob");
  EXPECT_TRUE(VLoginThrottle::Refuses(kGuesser, VMetricProtocol::kIMAP));
}

// Past its own limit, counted over every address, an account is slowed, never locked; the
// name's letter case does not matter, and the slowdown ends with the window.
TEST_F(VLoginThrottleTest, AccountLimitSlowsItsLogins) {
  set(VLoginThrottle::keyLoginFailureLimit, "0");
  set(VLoginThrottle::keyAccountLoginFailureLimit, "4");
  set(VLoginThrottle::keyAccountLoginSlowdown, "1500");
  for (std::uint32_t i = 0; i < 3; ++i) {
    VLoginThrottle::CountFailure(VIPAddress::FromIPv4(kGuesserIPv4 + i),
                                 i % 2 == 0 ? "Carol" : "carol");
  }
  EXPECT_EQ(VLoginThrottle::AccountDelay("carol").count(), 0);
  VLoginThrottle::CountFailure(kOther, "CAROL");
  EXPECT_EQ(VLoginThrottle::AccountDelay("carol").count(), 1500);
  EXPECT_EQ(VLoginThrottle::AccountDelay("dave").count(), 0);
  EXPECT_FALSE(VLoginThrottle::Refuses(kOther, VMetricProtocol::kIMAP));  // not locked
  // Attempts refused by the address limit check nothing, so they count for no account.
  set(VLoginThrottle::keyLoginFailureLimit, "1");
  VLoginThrottle::CountFailure(kGuesser, "dave");
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(VLoginThrottle::Refuses(kGuesser, VMetricProtocol::kIMAP));
    VLoginThrottle::CountFailure(kGuesser, "dave");
  }
  EXPECT_EQ(VLoginThrottle::AccountDelay("dave").count(), 0);
  advance(std::chrono::seconds(VLoginThrottle::kDefaultWindowSeconds));
  EXPECT_EQ(VLoginThrottle::AccountDelay("carol").count(), 0);
}

// An IPv6 site is handed a whole /64: its hosts share one count, so that walking through
// the addresses of one's own /64 gains no guesses; the next /64 is someone else, and ::1
// is loopback like 127.0.0.1.
TEST_F(VLoginThrottleTest, IPv6AddressesAreCountedByTheirSlash64) {
  set(VLoginThrottle::keyLoginFailureLimit, "3");
  VLoginThrottle::CountFailure(IPv6("2001:db8:1:2::a"), "erin");
  VLoginThrottle::CountFailure(IPv6("2001:db8:1:2:ffff::1"), "erin");
  EXPECT_FALSE(VLoginThrottle::Refuses(IPv6("2001:db8:1:2::c"), VMetricProtocol::kIMAP));
  VLoginThrottle::CountFailure(IPv6("2001:db8:1:2::c"), "erin");
  EXPECT_TRUE(VLoginThrottle::Refuses(IPv6("2001:db8:1:2::d"), VMetricProtocol::kSMTP));
  EXPECT_FALSE(VLoginThrottle::Refuses(IPv6("2001:db8:1:3::a"), VMetricProtocol::kSMTP));
  EXPECT_FALSE(VLoginThrottle::Refuses(kGuesser, VMetricProtocol::kSMTP));
  set(VLoginThrottle::keyLoginThrottleExemptTrusted, "YES");
  for (int i = 0; i < 3; ++i) {
    VLoginThrottle::CountFailure(VIPAddress::LoopbackIPv6(), "erin");
  }
  EXPECT_FALSE(VLoginThrottle::Refuses(VIPAddress::LoopbackIPv6(), VMetricProtocol::kIMAP));
}

TEST_F(VLoginThrottleTest, SettingsRoundTripAndBadValuesKeepTheOldOnes) {
  VSettings written;
  VLoginThrottle::GetSettings(written);
  std::int32_t limit = 0;
  ASSERT_TRUE(written.getInt(limit, VLoginThrottle::ruleLoginFailureLimit));
  EXPECT_EQ(limit, VLoginThrottle::kDefaultFailureLimit);
  VSettings bad;
  bad.addString("7", VLoginThrottle::keyLoginFailureLimit);
  bad.addString("0", VLoginThrottle::keyLoginFailureWindow);  // below 1 second
  EXPECT_FALSE(VLoginThrottle::SetSettings(bad));
  VSettings after;
  VLoginThrottle::GetSettings(after);
  EXPECT_EQ(after, written);
}

}  // namespace
