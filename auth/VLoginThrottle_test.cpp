#include "auth/VLoginThrottle.h"

#include <string>

#include <gtest/gtest.h>

#include "auth/VIPLists.h"
#include "core/VServer.h"
#include "tests/support/VTempBase.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr std::uint32_t kGuesserIPv4 = 0xc0000205;  // 192.0.2.5
const VIPAddress kGuesser = VIPAddress::FromIPv4(kGuesserIPv4);
const VIPAddress kOther = VIPAddress::FromIPv4(0xc0000206);
const VIPAddress kLoopback = VIPAddress::FromIPv4(0x7f000001);
const VIPAddress kClientHost = VIPAddress::FromIPv4(0xc0000207);  // 192.0.2.7
const VIPAddress kUnspecified;                                    // 0.0.0.0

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
    VIPLists::close();
    SettingsDirectoryName.clear();
  }
  static void set(const char* key, const char* value) {
    VSettings settings;
    settings.addString(value, key);
    ASSERT_TRUE(VLoginThrottle::SetSettings(settings));
  }
  static void advance(seconds by) { theNow += by; }
  static bool refused(const VIPAddress& address, std::string_view account,
                      VMetricProtocol protocol = VMetricProtocol::kIMAP) {
    return VLoginThrottle::Decide(address, account, protocol).refusal != nullptr;
  }
  static std::int64_t waited(const VIPAddress& address, std::string_view account) {
    const VLoginThrottle::Admission admission =
        VLoginThrottle::Decide(address, account, VMetricProtocol::kIMAP);
    EXPECT_EQ(admission.refusal, nullptr) << account;
    return admission.wait.count();
  }
};

constexpr VMetricProtocol kEveryProtocol[] = {VMetricProtocol::kSMTP, VMetricProtocol::kPOP,
                                              VMetricProtocol::kIMAP, VMetricProtocol::kHTTP,
                                              VMetricProtocol::kPWD,  VMetricProtocol::kSIEVE};

// One address fails through several protocols, on two names (one unknown): at the limit both
// are refused on every protocol, in any letter case, while another account from that address
// (a neighbour behind the same NAT) is checked after the slowdown and other addresses go on.
// Past the address limit every account is refused; the window's end, counted from the first
// failure, opens it all again.
TEST_F(VLoginThrottleTest, AnAddressAtItsLimitIsRefusedTheAccountsItFailedOnAndSlowedForOthers) {
  set(VLoginThrottle::keyLoginFailureLimit, "3");
  set(VLoginThrottle::keyAddressLoginFailureLimit, "6");
  set(VLoginThrottle::keyLoginFailureWindow, "5m");
  set(VLoginThrottle::keyAccountLoginSlowdown, "1500");
  const std::pair<const char*, VMetricProtocol> failures[] = {{"alice", VMetricProtocol::kSMTP},
                                                              {"nobody", VMetricProtocol::kPOP},
                                                              {"alice", VMetricProtocol::kIMAP}};
  for (const auto& [account, protocol] : failures) {
    EXPECT_FALSE(refused(kGuesser, account, protocol)) << account;
    VLoginThrottle::CountFailure(kGuesser, account);
    advance(seconds(10));
  }
  for (const VMetricProtocol protocol : kEveryProtocol) {
    EXPECT_TRUE(refused(kGuesser, "alice", protocol));
    EXPECT_TRUE(refused(kGuesser, "NoBody", protocol));
  }
  EXPECT_EQ(waited(kGuesser, "bob"), 1500);
  EXPECT_EQ(waited(kOther, "alice"), 0);
  // A sprayer, one guess per name, gets as far as the address limit.
  for (const char* account : {"carol", "dave", "erin"}) {
    ASSERT_FALSE(refused(kGuesser, account));
    VLoginThrottle::CountFailure(kGuesser, account);
  }
  EXPECT_TRUE(refused(kGuesser, "bob"));
  EXPECT_FALSE(refused(kOther, "bob"));
  advance(seconds(300 - 30 - 1));
  EXPECT_TRUE(refused(kGuesser, "bob"));
  advance(seconds(1));
  EXPECT_EQ(waited(kGuesser, "alice"), 0);
  // 0 turns the address limits off.
  set(VLoginThrottle::keyLoginFailureLimit, "0");
  for (int i = 0; i < 8; ++i) {
    VLoginThrottle::CountFailure(kGuesser, "alice");
  }
  EXPECT_EQ(waited(kGuesser, "alice"), 0);
}

// This machine's addresses and the client hosts (a webmail speaks for all its users) are
// counted for their accounts only, unless the setting says otherwise; the unspecified address
// (an unreadable peer, a PROXY header's) is no trusted host and is counted like any other.
TEST_F(VLoginThrottleTest, TrustedHostsAreCountedForTheirAccountsOnly) {
  VTempBase base;
  SettingsDirectoryName = base.string();
  ASSERT_EQ(VIPLists::setClientHostsText("192.0.2.7\r\n"), std::nullopt);
  set(VLoginThrottle::keyLoginFailureLimit, "1");
  set(VLoginThrottle::keyAccountLoginFailureLimit, "3");
  for (const VIPAddress& address : {kLoopback, VIPAddress::LoopbackIPv6(), kClientHost}) {
    VLoginThrottle::CountFailure(address, "bob");
    EXPECT_FALSE(refused(address, "bob")) << address.text();
  }
  EXPECT_GT(waited(kOther, "bob"), 0);  // the account's own count saw every failure
  VLoginThrottle::CountFailure(kUnspecified, "carol");
  EXPECT_TRUE(refused(kUnspecified, "carol"));
  set(VLoginThrottle::keyLoginThrottleExemptTrusted, "NO");
  for (const VIPAddress& address : {kLoopback, kClientHost}) {
    VLoginThrottle::CountFailure(address, "dave");
    EXPECT_TRUE(refused(address, "dave")) << address.text();
  }
}

// Past its own limit, counted over every address, an account is slowed, never locked; the
// name's letter case does not matter, and the slowdown ends with the window.
TEST_F(VLoginThrottleTest, AnAccountAtItsLimitIsSlowedNeverLocked) {
  set(VLoginThrottle::keyLoginFailureLimit, "0");
  set(VLoginThrottle::keyAccountLoginFailureLimit, "4");
  set(VLoginThrottle::keyAccountLoginSlowdown, "1500");
  for (std::uint32_t i = 0; i < 3; ++i) {
    VLoginThrottle::CountFailure(VIPAddress::FromIPv4(kGuesserIPv4 + i),
                                 i % 2 == 0 ? "Carol" : "carol");
  }
  EXPECT_EQ(waited(kOther, "carol"), 0);
  VLoginThrottle::CountFailure(kOther, "CAROL");
  EXPECT_EQ(waited(kOther, "carol"), 1500);
  EXPECT_EQ(waited(kOther, "dave"), 0);
  advance(seconds(VLoginThrottle::kDefaultWindowSeconds));
  EXPECT_EQ(waited(kOther, "carol"), 0);
}

// Logins of a slowed account take turns one slowdown apart, however many connections and
// addresses they come from, so parallel guessing is no faster than serial; a login whose turn
// lies too far ahead is refused at once rather than held. Other accounts are not affected.
TEST_F(VLoginThrottleTest, ParallelLoginsOfASlowedAccountTakeTurns) {
  set(VLoginThrottle::keyLoginFailureLimit, "0");
  set(VLoginThrottle::keyAccountLoginFailureLimit, "1");
  set(VLoginThrottle::keyAccountLoginSlowdown, "3000");
  VLoginThrottle::CountFailure(kGuesser, "frank");
  for (std::int64_t turn = 1; turn <= 5; ++turn) {
    EXPECT_EQ(
        waited(VIPAddress::FromIPv4(kGuesserIPv4 + static_cast<std::uint32_t>(turn)), "Frank"),
        turn * 3000);
  }
  const VLoginThrottle::Admission late =
      VLoginThrottle::Decide(kOther, "frank", VMetricProtocol::kSMTP);
  EXPECT_STREQ(late.refusal, VLoginThrottle::tTooManyWaiting);
  EXPECT_EQ(waited(kOther, "grace"), 0);
  advance(seconds(6));  // two turns have passed: the next comes after the last one given
  EXPECT_EQ(waited(kOther, "frank"), 15000 - 6000 + 3000);
  // A slowdown longer than the waiting bound still gives one turn at a time.
  set(VLoginThrottle::keyAccountLoginSlowdown, "60000");
  VLoginThrottle::CountFailure(kGuesser, "heidi");
  EXPECT_EQ(waited(kOther, "heidi"), 60000);
  EXPECT_TRUE(refused(kOther, "heidi"));
}

// A flood of new names (or of IPv6 networks) pushes out the oldest windows one at a time:
// an account slowed since shortly before keeps its record, where a full table used to be
// emptied and every slowdown with it.
TEST_F(VLoginThrottleTest, AFloodOfNewNamesPushesOutOnlyTheOldestRecords) {
  set(VLoginThrottle::keyLoginFailureLimit, "0");
  set(VLoginThrottle::keyAccountLoginFailureLimit, "1");
  VLoginThrottle::CountFailure(kGuesser, "oldest");
  advance(seconds(1));
  VLoginThrottle::CountFailure(kGuesser, "victim");
  advance(seconds(1));
  for (std::size_t i = 0; i + 1 < VLoginThrottle::kRecordsMax; ++i) {
    VLoginThrottle::CountFailure(kGuesser, "made-up-" + std::to_string(i));
  }
  EXPECT_EQ(waited(kOther, "oldest"), 0);
  EXPECT_GT(waited(kOther, "victim"), 0);
  EXPECT_GT(waited(kOther, "made-up-0"), 0);
}

// An IPv6 site is handed a whole /64: its hosts share one count, so that walking through
// the addresses of one's own /64 gains no guesses; the next /64 is someone else.
TEST_F(VLoginThrottleTest, IPv6AddressesAreCountedByTheirSlash64) {
  set(VLoginThrottle::keyLoginFailureLimit, "3");
  VLoginThrottle::CountFailure(IPv6("2001:db8:1:2::a"), "erin");
  VLoginThrottle::CountFailure(IPv6("2001:db8:1:2:ffff::1"), "erin");
  EXPECT_FALSE(refused(IPv6("2001:db8:1:2::c"), "erin"));
  VLoginThrottle::CountFailure(IPv6("2001:db8:1:2::c"), "erin");
  EXPECT_TRUE(refused(IPv6("2001:db8:1:2::d"), "erin", VMetricProtocol::kSMTP));
  EXPECT_FALSE(refused(IPv6("2001:db8:1:3::a"), "erin", VMetricProtocol::kSMTP));
  EXPECT_FALSE(refused(kGuesser, "erin", VMetricProtocol::kSMTP));
}

TEST_F(VLoginThrottleTest, SettingsRoundTripAndBadValuesKeepTheOldOnes) {
  VSettings written;
  VLoginThrottle::GetSettings(written);
  std::int32_t limit = 0;
  ASSERT_TRUE(written.getInt(limit, VLoginThrottle::ruleAddressLoginFailureLimit));
  EXPECT_EQ(limit, VLoginThrottle::kDefaultAddressFailureLimit);
  bool exempt = false;
  ASSERT_TRUE(written.getBoolean(exempt, VLoginThrottle::ruleLoginThrottleExemptTrusted));
  EXPECT_TRUE(exempt);
  for (const char* badKey :
       {VLoginThrottle::keyLoginFailureWindow, VLoginThrottle::keyAddressLoginFailureLimit}) {
    VSettings bad;
    bad.addString("7", VLoginThrottle::keyLoginFailureLimit);
    bad.addString(std::string(badKey) == VLoginThrottle::keyLoginFailureWindow ? "0" : "-1",
                  badKey);
    EXPECT_FALSE(VLoginThrottle::SetSettings(bad)) << badKey;
    VSettings after;
    VLoginThrottle::GetSettings(after);
    EXPECT_EQ(after, written) << badKey;
  }
}

}  // namespace
