/*
 * Tests for the password code of VAccount: the login checks, APOP digests, password changes, the
 * stored form of a password, the login time text, the postmaster's first password and the cache of
 * verified passwords. The fixture creates a fresh account "pam" in the main domain for each test.
 * Table-driven tests reuse that one account, replacing its whole settings with setOptions before
 * every row and clearing log_ so each row's log assertions see only its own lines. A password
 * written through the account is hashed unless APOP is required or allowed, so most rows check a
 * hash, not clear text.
 */
#include "accounts/VAccount.h"

#include <sys/stat.h>

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "accounts/VAccountsTestFixture.h"
#include "accounts/VDomain.h"
#include "accounts/VMD5.h"
#include "accounts/VPasswordCache.h"
#include "accounts/VPasswordHash.h"
#include "core/VFiles.h"

namespace {

const VIPAddress kClient = VIPAddress::FromIPv4(0xc0a80105);  // 192.168.1.5
// The key an APOP client combines with the stored password through APOPDigest; the "APOP other
// key" row shows that a digest made with this key fails under another.
constexpr const char* kKey = "<1896.697170952@dbc.mtview.ca.us>";

class VAccountPasswordTest : public VAccountsTest {
 protected:
  // An ASSERT here ends the test when the account cannot be created or opened, so no test body
  // runs against a missing account.
  void SetUp() override {
    VAccountsTest::SetUp();
    ASSERT_TRUE(VDomain::MainDomain()->createAccount("pam", "macnt").ok());
    account_ = open("pam");
    ASSERT_TRUE(account_);
  }
  // account_ is released before the base fixture's TearDown, so no handle to the account outlives
  // it.
  void TearDown() override {
    account_.reset();
    VAccountsTest::TearDown();
  }
  // Replaces the settings by the given switches (nullptr: key missing).
  void setOptions(const char* useApp, const char* password, const char* useSys,
                  const char* requireApop, const char* loginEnabled,
                  const char* allowApop = nullptr) {
    // updateOptions takes the settings built by this immediately invoked lambda. Switches are
    // stored as the strings "YES" and "NO", and the rows' outcomes rely on getBoolean reading them
    // as booleans.
    ASSERT_TRUE(account_->updateOptions([&] {
      VSettings s;
      const std::pair<const char*, const char*> keys[] = {
          {VAccount::keyUseAppPassword, useApp},     {VAccount::keyPassword, password},
          {VAccount::keyUseSysPassword, useSys},     {VAccount::keyRequireAPOP, requireApop},
          {VAccount::keyLoginEnabled, loginEnabled}, {VAccount::keyAllowAPOP, allowApop}};
      for (const auto& [key, value] : keys) {
        if (value != nullptr) {
          s.addString(value, key);
        }
      }
      return s;
    }()));
  }

  VAccountHandle account_;
};

struct CheckCase {
  const char* what;
  const char* useApp;
  const char* password;
  const char* requireApop;
  const char* loginEnabled;
  // The text passed as the password: the clear password, or the digest when key is set.
  std::string given;
  // When set, checkPassword takes the APOP branch and compares given with APOPDigest(key, stored
  // password).
  std::optional<std::string> key;
  std::optional<VIPAddress> from;  // nullopt: not a login
  VAccount::LoginSwitches switches;
  bool accepted;
  const char* logged;  // format of the line a refusal writes, or nullptr
  // Last and defaulted so most rows can omit it; nullptr leaves the key out, which Switch reads as
  // false.
  const char* allowApop = nullptr;
};

TEST_F(VAccountPasswordTest, SwitchesOfThePasswordCheck) {
  using S = VAccount::LoginSwitches;
  // The digest a correct APOP client would send for the stored password.
  const std::string digest = APOPDigest(kKey, "tanstaaf");
  // The same digest in upper case; SecretsEqual compares bytes, so a digest that differs only in
  // letter case is refused.
  std::string upperDigest = digest;
  for (char& c : upperDigest) {
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  // Rows with loginFrom nullopt and kLoginsOnly skip both the LoginEnabled and RequireAPOP
  // switches, so the web checks are accepted even when logins are off; kAlways enforces them.
  // Without RequireAPOP or AllowAPOP the password is stored only as a hash, so a digest fails like
  // a wrong password.
  const CheckCase cases[] = {
      {"right password",
       "YES",
       "tanstaaf",
       nullptr,
       nullptr,
       "tanstaaf",
       {},
       kClient,
       S::kLoginsOnly,
       true,
       nullptr},
      {"wrong password",
       "YES",
       "tanstaaf",
       nullptr,
       nullptr,
       "tanstaaF",
       {},
       kClient,
       S::kLoginsOnly,
       false,
       "wrong password. Login attempt from %i"},
      {"prefix of the password",
       "YES",
       "tanstaaf",
       nullptr,
       nullptr,
       "tansta",
       {},
       kClient,
       S::kLoginsOnly,
       false,
       "wrong password. Login attempt from %i"},
      {"app password off",
       "NO",
       "tanstaaf",
       nullptr,
       nullptr,
       "tanstaaf",
       {},
       kClient,
       S::kLoginsOnly,
       false,
       "wrong password. Login attempt from %i"},
      {"app password missing",
       nullptr,
       "tanstaaf",
       nullptr,
       nullptr,
       "tanstaaf",
       {},
       kClient,
       S::kLoginsOnly,
       false,
       "wrong password. Login attempt from %i"},
      {"password missing",
       "YES",
       nullptr,
       nullptr,
       nullptr,
       "",
       {},
       kClient,
       S::kLoginsOnly,
       false,
       "wrong password. Login attempt from %i"},
      {"empty stored password",
       "YES",
       "",
       nullptr,
       nullptr,
       "",
       {},
       kClient,
       S::kLoginsOnly,
       false,
       "wrong password. Login attempt from %i"},
      {"not a login",
       "YES",
       "tanstaaf",
       nullptr,
       nullptr,
       "bad",
       {},
       std::nullopt,
       S::kLoginsOnly,
       false,
       "wrong password"},
      {"login disabled",
       "YES",
       "tanstaaf",
       nullptr,
       "NO",
       "tanstaaf",
       {},
       kClient,
       S::kLoginsOnly,
       false,
       "login disabled"},
      {"disabled, web check",
       "YES",
       "tanstaaf",
       nullptr,
       "NO",
       "tanstaaf",
       {},
       std::nullopt,
       S::kLoginsOnly,
       true,
       nullptr},
      {"disabled, enforced web check",
       "YES",
       "tanstaaf",
       nullptr,
       "NO",
       "tanstaaf",
       {},
       std::nullopt,
       S::kAlways,
       false,
       "login disabled"},
      // A login from an address that reads as unspecified is a login all the same.
      {"disabled, login from 0.0.0.0",
       "YES",
       "tanstaaf",
       nullptr,
       "NO",
       "tanstaaf",
       {},
       VIPAddress(),
       S::kLoginsOnly,
       false,
       "login disabled"},
      {"APOP required, plain login from ::",
       "YES",
       "tanstaaf",
       "YES",
       nullptr,
       "tanstaaf",
       {},
       VIPAddress::AnyIPv6(),
       S::kLoginsOnly,
       false,
       "non-APOP login prohibited"},
      {"APOP required, plain",
       "YES",
       "tanstaaf",
       "YES",
       nullptr,
       "tanstaaf",
       {},
       kClient,
       S::kLoginsOnly,
       false,
       "non-APOP login prohibited"},
      {"APOP required, APOP", "YES", "tanstaaf", "YES", nullptr, digest, kKey, kClient,
       S::kLoginsOnly, true, nullptr},
      {"APOP required, web check",
       "YES",
       "tanstaaf",
       "YES",
       nullptr,
       "tanstaaf",
       {},
       std::nullopt,
       S::kLoginsOnly,
       true,
       nullptr},
      {"APOP allowed", "YES", "tanstaaf", nullptr, nullptr, digest, kKey, kClient, S::kLoginsOnly,
       true, nullptr, "YES"},
      {"APOP allowed, plain",
       "YES",
       "tanstaaf",
       nullptr,
       nullptr,
       "tanstaaf",
       {},
       kClient,
       S::kLoginsOnly,
       true,
       nullptr,
       "YES"},
      {"APOP not allowed", "YES", "tanstaaf", nullptr, nullptr, digest, kKey, kClient,
       S::kLoginsOnly, false, "wrong password. Login attempt from %i", "NO"},
      {"APOP, no AllowAPOP key", "YES", "tanstaaf", nullptr, nullptr, digest, kKey, kClient,
       S::kLoginsOnly, false, "wrong password. Login attempt from %i"},
      {"APOP upper case", "YES", "tanstaaf", nullptr, nullptr, upperDigest, kKey, kClient,
       S::kLoginsOnly, false, "wrong password. Login attempt from %i", "YES"},
      {"APOP with the plain password", "YES", "tanstaaf", nullptr, nullptr, "tanstaaf", kKey,
       kClient, S::kLoginsOnly, false, "wrong password. Login attempt from %i", "YES"},
      {"APOP other key", "YES", "tanstaaf", nullptr, nullptr, digest, "<1.2@x>", kClient,
       S::kLoginsOnly, false, "wrong password. Login attempt from %i", "YES"},
      {"APOP, app password off", "NO", "tanstaaf", nullptr, nullptr, digest, kKey, kClient,
       S::kLoginsOnly, false, "wrong password. Login attempt from %i", "YES"},
  };
  for (const CheckCase& c : cases) {
    // The system-password switch is on, so a refused row also tries CheckSystemPassword. As shown,
    // that always returns false, so the refusal stands.
    setOptions(c.useApp, c.password, "YES", c.requireApop, c.loginEnabled, c.allowApop);
    log_.clear();
    // The string_view points into c.key, which lives as long as the cases array.
    const std::optional<std::string_view> key =
        c.key ? std::optional<std::string_view>(*c.key) : std::nullopt;
    EXPECT_EQ(account_->checkPassword(c.given, c.from, key, c.switches), c.accepted) << c.what;
    if (c.logged != nullptr) {
      EXPECT_TRUE(log_.hasFormat(c.logged)) << c.what;
    }
    EXPECT_FALSE(log_.mentions("tanstaaf")) << c.what;  // the secret never reaches the log
  }
}

// Neither the 80-character password nor the long key makes the APOP comparison fail.
TEST_F(VAccountPasswordTest, ApopWorksWithLongKeysAndPasswords) {
  const std::string password(80, 'p');
  const std::string key = "<" + std::string(100, '1') + "@host>";
  setOptions("YES", password.c_str(), nullptr, nullptr, nullptr, "YES");
  EXPECT_TRUE(account_->checkPassword(APOPDigest(key, password), kClient, key));
}

TEST_F(VAccountPasswordTest, LoginRecordsTimeAndAddressButAWebCheckDoesNot) {
  setOptions("YES", "secret1", nullptr, nullptr, nullptr);
  // A check without an address is accepted, but recordLogin returns before writing anything, so no
  // login keys appear.
  ASSERT_TRUE(account_->checkPassword("secret1", std::nullopt, std::nullopt));
  EXPECT_FALSE(account_->getInfoForKey(VAccount::keyLastLogin));
  EXPECT_FALSE(account_->getInfoForKey(VAccount::keyLastAddress));
  // Only a check that carries an address records the last login time and address.
  ASSERT_TRUE(account_->checkPassword("secret1", kClient, std::nullopt));
  const std::optional<VSettingsValue> address = account_->getInfoForKey(VAccount::keyLastAddress);
  ASSERT_TRUE(address && address->asString());
  EXPECT_EQ(*address->asString(), "192.168.1.5");
  // An IPv6 client is recorded in the RFC 5952 form.
  ASSERT_TRUE(
      account_->checkPassword("secret1", *VIPAddress::Parse("2001:DB8:0::7"), std::nullopt));
  const std::optional<VSettingsValue> ipv6 = account_->getInfoForKey(VAccount::keyLastAddress);
  ASSERT_TRUE(ipv6 && ipv6->asString());
  EXPECT_EQ(*ipv6->asString(), "2001:db8::7");
  const std::optional<VSettingsValue> when = account_->getInfoForKey(VAccount::keyLastLogin);
  ASSERT_TRUE(when && when->asString());
  // The recorded time is the text of FormatLoginTime, so it must parse back.
  EXPECT_TRUE(VAccount::ParseLoginTime(*when->asString())) << *when->asString();
}

TEST(VAccountLoginTimeTest, TextFormRoundTrips) {
  struct Case {
    std::uint32_t seconds;
    const char* text;
  };
  // dateTimeRecord keeps month and day zero-based, so FormatLoginTime adds 1 to each and
  // ParseLoginTime subtracts it. For example, 0 seconds gives year 1970, month 0 and day 0,
  // printed as 1970-01-01.
  const Case cases[] = {{0, "1970-01-01 00:00:00"},
                        {951782400, "2000-02-29 00:00:00"},
                        {1700000000, "2023-11-14 22:13:20"}};
  for (const Case& c : cases) {
    EXPECT_EQ(VAccount::FormatLoginTime(c.seconds), c.text);
    EXPECT_EQ(VAccount::ParseLoginTime(c.text), c.seconds) << c.text;
  }
  // "" and "yesterday" fill fewer than six fields of sscanf. The trailing "x" fills %c, giving a
  // count of 7. Month 13 becomes record month 12, which the test expects RecToDate to reject.
  for (const char* bad : {"", "2023-13-01 00:00:00", "2023-11-14 22:13:20x", "yesterday"}) {
    EXPECT_FALSE(VAccount::ParseLoginTime(bad)) << bad;
  }
}

struct ChangeCase {
  const char* what;
  const char* useApp;
  std::string oldPassword;
  std::optional<std::string> key;
  std::string newPassword;
  bool changed;
};

// The rows show that changePassword refuses any digest key and ignores LoginEnabled. A new
// password of 99 characters passes and one of 100 fails, so kPasswordMax lies between the two.
TEST_F(VAccountPasswordTest, PasswordChanges) {
  const ChangeCase cases[] = {
      {"right old password", "YES", "old-one", {}, "new-one", true},
      {"wrong old password", "YES", "old-onE", {}, "new-one", false},
      {"app password off", "NO", "old-one", {}, "new-one", false},
      {"with a digest key", "YES", APOPDigest(kKey, "old-one"), kKey, "new-one", false},
      {"empty new password", "YES", "old-one", {}, "", false},
      {"too long new password", "YES", "old-one", {}, std::string(100, 'n'), false},
      {"longest new password", "YES", "old-one", {}, std::string(99, 'n'), true},
  };
  for (const ChangeCase& c : cases) {
    // Writing the settings hashes "old-one", so each row starts from a stored hash.
    setOptions(c.useApp, "old-one", nullptr, nullptr, "NO");  // login switches do not matter
    const std::optional<std::string_view> key =
        c.key ? std::optional<std::string_view>(*c.key) : std::nullopt;
    EXPECT_EQ(account_->changePassword(c.oldPassword, key, c.newPassword), c.changed) << c.what;
    // Whether or not the change succeeds, only a hash is stored afterwards, and it verifies either
    // the new password or the old one.
    std::string stored;
    ASSERT_TRUE(account_->options()->getString(stored, 200, VAccount::keyPasswordHash));
    EXPECT_TRUE(VPasswordHash::Verify(c.changed ? c.newPassword : std::string("old-one"), stored))
        << c.what;
    EXPECT_FALSE(account_->options()->contains(VAccount::keyPassword)) << c.what;
    // The settings file on disk equals the options held in memory, so a change is written through.
    if (c.changed) {  // and it is in the file
      const std::optional<VSettings> file =
          ReadSettingsFile(base_.file("Accounts/pam.macnt/account.settings"));
      ASSERT_TRUE(file) << c.what;
      EXPECT_EQ(*file, *account_->options()) << c.what;
    }
  }
}

TEST_F(VAccountPasswordTest, PostmasterGetsALongRandomFirstPassword) {
  VAccountHandle postmaster = open("postmaster");
  ASSERT_TRUE(postmaster);
  // The postmaster's settings file already exists, written when the accounts were initialized.
  const std::optional<VSettings> file =
      ReadSettingsFile(base_.file("Accounts/postmaster.macnt/account.settings"));
  ASSERT_TRUE(file);
  // The settings hold a hash; the password itself is in the owner-only file.
  EXPECT_FALSE(file->contains(VAccount::keyPassword));
  std::string hash;
  ASSERT_TRUE(file->getString(hash, 200, VAccount::keyPasswordHash));
  EXPECT_TRUE(hash.starts_with("$y$")) << hash;
  const std::string firstFile = base_.file("Accounts/postmaster.macnt/first-password.txt");
  std::optional<std::string> text = ReadWholeFile(firstFile);
  ASSERT_TRUE(text);
  // The first-password file holds the password plus a newline, as addInitialPostmasterOptions
  // writes it; the newline is stripped here.
  ASSERT_TRUE(text->ends_with("\n"));
  const std::string password = text->substr(0, text->size() - 1);
  // RandomPassword makes 20 characters; the test asks only for at least 16.
  EXPECT_GE(password.size(), 16u);
  struct stat info {};
  ASSERT_EQ(::stat(firstFile.c_str(), &info), 0);
  // Only the owner may read or write the file holding the clear password.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  bool useApp = false;
  EXPECT_TRUE(file->getBoolean(useApp, VAccount::keyUseAppPassword));
  EXPECT_TRUE(useApp);
  EXPECT_TRUE(postmaster->checkPassword(password, kClient, std::nullopt));
  // The password is printed on the console once, but it must not reach the log.
  EXPECT_FALSE(log_.mentions(password));

  // Another installation gets another password.
  postmaster.reset();
  account_.reset();
  VTempBase other;
  VAccount::Close();
  ASSERT_TRUE(VAccount::Init(other.string(), "example.com").ok());
  const std::optional<VSettings> otherFile =
      ReadSettingsFile(other.file("Accounts/postmaster.macnt/account.settings"));
  ASSERT_TRUE(otherFile);
  text = ReadWholeFile(other.file("Accounts/postmaster.macnt/first-password.txt"));
  ASSERT_TRUE(text);
  EXPECT_NE(*text, password + "\n");
  // The original base is reopened so the rest of the test and the fixture teardown use it.
  VAccount::Close();
  ASSERT_TRUE(VAccount::Init(base_.string(), "example.com").ok());

  // Changing the first password removes its file.
  postmaster = open("postmaster");
  ASSERT_TRUE(postmaster);
  // After a change of the first password, the file named by FirstPasswordFileName is gone;
  // passwordChanged removes it with unlink.
  ASSERT_TRUE(postmaster->changePassword(password, std::nullopt, "the admin's own"));
  EXPECT_FALSE(FileExists(firstFile));
  EXPECT_TRUE(postmaster->checkPassword("the admin's own", kClient, std::nullopt));
}

// Every way a password is set stores a yescrypt hash, never the clear text, unless the
// account keeps it for APOP; a clear password of an older version becomes a hash at the
// first successful login, and only then.
TEST_F(VAccountPasswordTest, StoredFormOfThePassword) {
  const std::string file = base_.file("Accounts/pam.macnt/account.settings");
  const auto fileText = [&file] { return ReadWholeFile(file).value_or(""); };
  // setPassword puts clear text in keyPassword, yet neither the file nor the options keep it: the
  // write replaces it with a hash.
  ASSERT_TRUE(account_->setPassword("open sesame"));
  EXPECT_EQ(fileText().find("open sesame"), std::string::npos);
  std::string hash;
  ASSERT_TRUE(account_->options()->getString(hash, 200, VAccount::keyPasswordHash));
  EXPECT_TRUE(hash.starts_with("$y$")) << hash;
  EXPECT_TRUE(account_->checkPassword("open sesame", kClient, std::nullopt));
  EXPECT_FALSE(account_->checkPassword("open sesamE", kClient, std::nullopt));

  // A clear password as an older version stored it (written past the account object).
  setOptions("YES", "legacy pass", nullptr, nullptr, nullptr);
  account_.reset();
  VSettings legacy;
  legacy.addString("YES", VAccount::keyUseAppPassword);
  legacy.addString("legacy pass", VAccount::keyPassword);
  // The file is written directly rather than through the account, so the clear password escapes
  // the hashing that a write through the account does.
  ASSERT_TRUE(WriteSettingsFile(file, legacy).ok());
  account_ = open("pam");  // the last handle closed it: the file is read again
  ASSERT_TRUE(account_);
  ASSERT_TRUE(account_->options()->contains(VAccount::keyPassword));
  // A failed login sets no clearLegacy, so the file still holds the clear text.
  EXPECT_FALSE(account_->checkPassword("legacy pasS", kClient, std::nullopt));
  EXPECT_NE(fileText().find("legacy pass"), std::string::npos);  // a failure changes nothing
  // A successful match against a clear password of a non-APOP account makes checkPassword call
  // hashStoredPassword, which rewrites the settings as a hash.
  EXPECT_TRUE(account_->checkPassword("legacy pass", kClient, std::nullopt));
  EXPECT_EQ(fileText().find("legacy pass"), std::string::npos);
  ASSERT_TRUE(account_->options()->getString(hash, 200, VAccount::keyPasswordHash));
  EXPECT_TRUE(hash.starts_with("$y$")) << hash;
  EXPECT_TRUE(account_->checkPassword("legacy pass", kClient, std::nullopt));

  // An account that allows APOP keeps (and gets) the clear text, and no stale hash.
  ASSERT_TRUE(account_->modifyOptions(
      [](VSettings& settings) { settings.addBoolean(true, VAccount::keyAllowAPOP); }));
  ASSERT_TRUE(account_->setPassword("apop pass"));
  std::string clear;
  ASSERT_TRUE(account_->options()->getString(clear, 200, VAccount::keyPassword));
  EXPECT_EQ(clear, "apop pass");
  EXPECT_FALSE(account_->options()->contains(VAccount::keyPasswordHash));
  EXPECT_TRUE(account_->checkPassword(APOPDigest(kKey, "apop pass"), kClient, kKey));
  EXPECT_TRUE(account_->checkPassword("apop pass", kClient, std::nullopt));
  EXPECT_TRUE(account_->options()->contains(VAccount::keyPassword));  // not hashed at login
  // Switching APOP off hashes it at the next write.
  ASSERT_TRUE(account_->modifyOptions(
      [](VSettings& settings) { settings.addBoolean(false, VAccount::keyAllowAPOP); }));
  EXPECT_FALSE(account_->options()->contains(VAccount::keyPassword));
  EXPECT_FALSE(account_->checkPassword(APOPDigest(kKey, "apop pass"), kClient, kKey));
  EXPECT_TRUE(account_->checkPassword("apop pass", kClient, std::nullopt));
  EXPECT_FALSE(log_.mentions("apop pass"));
}

// An imported hash of another method logs in, and the cache of checks never lets a wrong
// password in, nor an old password after a change.
TEST_F(VAccountPasswordTest, ImportedHashesAndTheCacheOfChecks) {
  // mkpasswd -m sha-512 -S saltsaltsalt 'imported pass'
  ASSERT_TRUE(account_->setPasswordHash(
      "$6$saltsaltsalt$2M8uaIZwEJiCizsKcZEIcvnskvqsLIhJBWHyCnhIP7XMXWOgl10eBKnGi77u/"
      "Wkwnnhl07U3q88fAW7kx5Jjb."));
  EXPECT_TRUE(account_->checkPassword("imported pass", kClient, std::nullopt));
  EXPECT_FALSE(account_->checkPassword("imported pasS", kClient, std::nullopt));

  // Emptying the cache first lets the Size checks count only this test's entries.
  VPasswordCache::Clear();
  ASSERT_TRUE(account_->setPassword("first"));
  EXPECT_TRUE(account_->checkPassword("first", kClient, std::nullopt));
  // verifyHash adds an entry only after VPasswordHash::Verify succeeds.
  EXPECT_EQ(VPasswordCache::Size(), 1u);
  EXPECT_TRUE(account_->checkPassword("first", kClient, std::nullopt));  // from the cache
  // A wrong or empty password finds no entry in the cache and then fails Verify.
  EXPECT_FALSE(account_->checkPassword("firsT", kClient, std::nullopt));
  EXPECT_FALSE(account_->checkPassword("", kClient, std::nullopt));
  ASSERT_TRUE(account_->changePassword("first", std::nullopt, "second"));
  // The change forgets every cached entry for the account, so the old password cannot be accepted
  // from the cache.
  EXPECT_EQ(VPasswordCache::Size(), 0u);
  EXPECT_FALSE(account_->checkPassword("first", kClient, std::nullopt));
  EXPECT_TRUE(account_->checkPassword("second", kClient, std::nullopt));
}

TEST(VPasswordCacheTest, EntriesExpireAndNeverMatchAnotherPassword) {
  VPasswordCache::Clear();
  const auto start = VPasswordCache::Clock::now();
  // An entry is keyed by the account name, the hash and the password together; changing any one of
  // them misses it.
  VPasswordCache::Add("a.macnt", "$y$hash", "pw", start);
  EXPECT_TRUE(VPasswordCache::Contains("a.macnt", "$y$hash", "pw", start));
  EXPECT_FALSE(VPasswordCache::Contains("a.macnt", "$y$hash", "pW", start));
  EXPECT_FALSE(VPasswordCache::Contains("a.macnt", "$y$other", "pw", start));
  EXPECT_FALSE(VPasswordCache::Contains("b.macnt", "$y$hash", "pw", start));
  // The lengths keep the parts apart: "a.macn" + "t$y$hash" is another entry.
  EXPECT_FALSE(VPasswordCache::Contains("a.macn", "t$y$hash", "pw", start));
  // An entry stays valid for one second less than kLifetime; at kLifetime exactly it has expired.
  EXPECT_TRUE(VPasswordCache::Contains(
      "a.macnt", "$y$hash", "pw", start + VPasswordCache::kLifetime - std::chrono::seconds(1)));
  EXPECT_FALSE(
      VPasswordCache::Contains("a.macnt", "$y$hash", "pw", start + VPasswordCache::kLifetime));
  // Contains removes the expired entry it meets, so the cache is empty afterwards.
  EXPECT_EQ(VPasswordCache::Size(), 0u);  // the expired entry is gone
}

}  // namespace
