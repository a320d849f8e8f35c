#include "accounts/VLogin.h"

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "accounts/VAccountsTestFixture.h"
#include "accounts/VPasswordHash.h"
#include "auth/VLoginThrottle.h"

namespace {

const VIPAddress kClient = VIPAddress::FromIPv4(0xc0000209);  // 192.0.2.9

// 192.0.2.n: each check of a table from an address of its own, unless it means another's.
VIPAddress Client(std::uint32_t n) {
  return VIPAddress::FromIPv4(0xc0000200 + n);
}

class VLoginTest : public VAccountsTest {
 protected:
  void SetUp() override {
    VAccountsTest::SetUp();
    VLoginThrottle::Reset();
    ASSERT_TRUE(createAccountWithPassword("pam", "right one"));
    ASSERT_TRUE(createAccountWithPassword("kim", "right one"));
    ASSERT_TRUE(open("kim")->modifyOptions(
        [](VSettings& settings) { settings.addString("NO", VAccount::keyLoginEnabled); }));
  }
  void TearDown() override {
    VLoginThrottle::Reset();
    VAccountsTest::TearDown();
  }
};

// Every refused check costs one password hash, whether or not there was an account to check:
// so without a refusal delay the answer's time does not tell an unknown name from a known one
// with a wrong password. The throttle's own refusal alone is quick. The one hash an unknown
// account costs is of the method and cost of a stored one.
TEST_F(VLoginTest, EveryRefusedCheckCostsOnePasswordHash) {
  VSettings limits;
  limits.addInt(1, VLoginThrottle::keyLoginFailureLimit);
  limits.addInt(0, VLoginThrottle::keyAccountLoginSlowdown);  // nothing waits here
  ASSERT_TRUE(VLoginThrottle::SetSettings(limits));
  (void)VLogin::DummyHash();  // made once, before the first count
  const struct {
    const char* what;
    std::string user;
    std::string password;
    VIPAddress client;
    bool webRequest;
    const char* refusal;  // nullptr: let in
    std::uint64_t hashes;
  } cases[] = {
      {"unknown account", "nobody", "a guess", Client(1), false, "", 1},
      {"unknown account, web request", "nobody@example.com", "a guess", Client(2), true, "", 1},
      {"wrong password", "pam", "a guess", Client(3), false, VLogin::tIncorrectPassword, 1},
      {"disabled login", "kim", "right one", Client(4), false, VLogin::tIncorrectPassword, 1},
      {"disabled login, web request", "kim", "right one", Client(5), true,
       VLogin::tIncorrectPassword, 1},
      {"a password longer than any", "pam", std::string(200, 'x'), Client(6), false,
       VLogin::tIncorrectPassword, 1},
      {"no name", "", "a guess", Client(7), false, VLogin::tNoUsableName, 1},
      {"right password", "PAM", "right one", Client(8), false, nullptr, 1},
      {"right password again, from the cache", "pam", "right one", Client(8), false, nullptr, 0},
      {"throttled: failed on before from there", "nobody", "right one", Client(1), false,
       VLoginThrottle::tTooManyFailures, 0},
  };
  for (const auto& c : cases) {
    const std::uint64_t before = VPasswordHash::HashesOnThisThread();
    const VResult<VAccountHandle> login = VLogin::Check({.user = c.user,
                                                         .password = c.password,
                                                         .client = c.client,
                                                         .protocol = VMetricProtocol::kPOP,
                                                         .protocolName = "POP3",
                                                         .webRequest = c.webRequest});
    EXPECT_EQ(VPasswordHash::HashesOnThisThread() - before, c.hashes) << c.what;
    if (c.refusal == nullptr) {
      EXPECT_TRUE(login.ok()) << c.what;
    } else if (*c.refusal != '\0') {
      ASSERT_FALSE(login.ok()) << c.what;
      EXPECT_EQ(login.status().text(), c.refusal) << c.what;
    } else {
      EXPECT_FALSE(login.ok()) << c.what;  // the domain's own "unknown" text
    }
  }
  const std::string dummy = VLogin::DummyHash();
  const std::optional<std::string> stored = VPasswordHash::Make("any password");
  ASSERT_TRUE(stored);
  // "$y$j9T$salt$hash": the method and its cost come before the salt.
  EXPECT_EQ(dummy.substr(0, dummy.find('$', 3)), stored->substr(0, stored->find('$', 3)));
  EXPECT_TRUE(VPasswordHash::IsImportableHash(dummy)) << dummy;
}

// A session's login is recorded with its address, even one that reads as unspecified; a web
// page's request is not a login and records nothing.
TEST_F(VLoginTest, SessionLoginsAreRecordedWebRequestsAreNot) {
  const auto lastAddress = [this] {
    const std::optional<VSettingsValue> value =
        open("pam")->getInfoForKey(VAccount::keyLastAddress);
    return value && value->asString() ? *value->asString() : std::string();
  };
  ASSERT_TRUE(VLogin::Check({.user = "pam",
                             .password = "right one",
                             .client = kClient,
                             .protocol = VMetricProtocol::kHTTP,
                             .webRequest = true})
                  .ok());
  EXPECT_EQ(lastAddress(), "");
  ASSERT_TRUE(VLogin::Check({.user = "pam",
                             .password = "right one",
                             .client = VIPAddress(),
                             .protocol = VMetricProtocol::kIMAP,
                             .protocolName = "IMAP"})
                  .ok());
  EXPECT_EQ(lastAddress(), "0.0.0.0");
}

}  // namespace
