/*
 * Tests the main settings by writing Main.settings into a temporary directory, calling
 * restoreSettings, UpdateServerSettings, GetServerSettings, reloadMailHostName or a registered
 * keeper, and then checking the process-wide variables and the captured log lines. The fixture
 * saves those variables first and puts them back afterwards. Each case inside a test resets its
 * starting values before it writes the file, because restoreSettings leaves whatever it applied in
 * place. The keeper test registers a keeper that nothing here removes.
 */
#include "core/VGeneralSettings.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/VLoginFailure.h"
#include "core/VMailHostName.h"
#include "core/VServer.h"
#include "tests/support/VTempBase.h"

namespace {

// Records each call as the level and the unformatted format text, so the tests match templates
// such as "%s is kept" rather than the substituted name. A mutex guards the list, so has and clear
// do not race a log call.
class VFormatLog : public VLog {
 public:
  void log(const char* /*source*/, const char* /*lineName*/, int level, std::string_view format,
           std::span<const VLogArg> /*args*/) override {
    std::lock_guard<std::mutex> guard(mutex_);
    // A level-0 call with "failed to read the main settings" is stored as "0 failed to read the
    // main settings", the form has() looks for.
    lines_.push_back(std::to_string(level) + " " + std::string(format));
  }
  bool has(const std::string& line) const {
    std::lock_guard<std::mutex> guard(mutex_);
    return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
  }
  void clear() {
    std::lock_guard<std::mutex> guard(mutex_);
    lines_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;  // guarded by mutex_
};

// Keeps and restores the process-wide variables the main settings change.
class VGeneralSettingsTest : public ::testing::Test {
 protected:
  // Points SettingsDirectoryName at the temporary base, so every read and write in the tests
  // touches only that folder. The fixed start values 5 and "host.example.test" are what the "kept"
  // expectations below refer to.
  void SetUp() override {
    savedDirectory_ = SettingsDirectoryName;
    savedDomain_ = ServerDomainName;
    savedLevel_ = theServerLogLevel;
    savedLoginFailureDelay_ = VLoginFailure::Delay();
    SettingsDirectoryName = base_.string();
    ServerDomainName = "host.example.test";
    theServerLogLevel = 5;
    SystemLog = &log_;
  }
  // The log is detached first because log_ is a member and goes away with the fixture.
  // MailHostName is not saved in SetUp, so it is reset to "", the default that follows DomainName.
  void TearDown() override {
    SystemLog = nullptr;
    SettingsDirectoryName = savedDirectory_;
    ServerDomainName = savedDomain_;
    theServerLogLevel = savedLevel_;
    VLoginFailure::SetDelay(savedLoginFailureDelay_);
    ASSERT_TRUE(SetMailHostName(""));
  }

  VTempBase base_;
  VFormatLog log_;
  std::string savedDirectory_;
  std::string savedDomain_;
  int savedLevel_ = 5;
  std::chrono::milliseconds savedLoginFailureDelay_{0};
};

TEST_F(VGeneralSettingsTest, EachKeyIsAppliedOrKeepsItsValueAlone) {
  struct Case {
    const char* name;
    const char* file;
    int level;
    std::string domain;
  };
  // 4294967298 is 2^32 + 2. Cut to 32 bits it would be 2, which is in range, so the expected 5
  // shows that the whole value is refused.
  const Case cases[] = {
      {"both applied", "{ LogLevel = 2; DomainName = mail.example.test; }", 2, "mail.example.test"},
      {"a level out of range keeps the old level", "{ LogLevel = 6; DomainName = a.test; }", 5,
       "a.test"},
      {"a huge level does not wrap into range", "{ LogLevel = 4294967298; }", 5,
       "host.example.test"},
      {"no digits reads as level 0", "{ LogLevel = none; }", 0, "host.example.test"},
      {"a dictionary is no domain name", "{ DomainName = { a = b; }; LogLevel = 1; }", 1,
       "host.example.test"},
      {"unknown keys are ignored", "{ Other = 1; }", 5, "host.example.test"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Resets both values because the previous case's restoreSettings left its results in them.
    ServerDomainName = "host.example.test";
    theServerLogLevel = 5;
    base_.write("Main.settings", c.file);
    VGeneralSettings::restoreSettings();
    EXPECT_EQ(theServerLogLevel.load(), c.level);
    EXPECT_EQ(ServerDomainName, c.domain);
  }
}

// The name goes into greetings, "Received:" lines and Message-IDs, so anything that is not a
// host name is refused whole (logged) and the old name stays.
TEST_F(VGeneralSettingsTest, DomainNameMustBeAHostName) {
  // Three 63-letter labels, the longest a DNS label may be, plus a 62-letter label and three dots
  // give 254. One more 'm' gives 255, which is refused.
  const std::string label(63, 'l');
  // 254 characters: the longest name that is kept whole.
  const std::string longest = label + "." + label + "." + label + "." + std::string(62, 'm');
  struct Case {
    std::string value;  // as written in the file, escapes included
    std::string domain;
  };
  // The C++ text "\\r\\n" puts a backslash and a letter into the file, not control characters.
  const Case cases[] = {
      {"mail.example.test", "mail.example.test"},
      {"Mail-2.Example.Test", "Mail-2.Example.Test"},
      {"mail.example.test.", "mail.example.test"},  // the trailing dot goes
      {longest, longest},
      {longest + "m", "host.example.test"},  // would have to be cut
      {std::string(300, 'd'), "host.example.test"},
      {"\"\"", "host.example.test"},
      {"\"mail.example.test\\r\\nX-Injected: yes\"", "host.example.test"},
      {"\"mail.example.test\\n\"", "host.example.test"},
      {"\"mail \\\"quoted\\\" example\"", "host.example.test"},
      {"\"two words.test\"", "host.example.test"},
      {"mail..example.test", "host.example.test"},
      {"-mail.example.test", "host.example.test"},
      {"mail_1.example.test", "host.example.test"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    ServerDomainName = "host.example.test";
    base_.write("Main.settings", "{ DomainName = " + c.value + "; LogLevel = 2; }");
    log_.clear();
    VGeneralSettings::restoreSettings();
    EXPECT_EQ(ServerDomainName, c.domain);
    EXPECT_EQ(theServerLogLevel.load(), 2);  // the other keys are applied all the same
    // The log line is expected exactly in the refused cases, because only those keep
    // "host.example.test".
    EXPECT_EQ(log_.has("0 DomainName is not a valid host name; %s is kept"),
              c.domain == "host.example.test");
  }
}

TEST_F(VGeneralSettingsTest, LoginFailureDelayIsReadInSecondsAndWrittenBack) {
  using std::chrono::milliseconds;
  struct Case {
    const char* file;
    milliseconds delay;
  };
  // A bare number is read as seconds. 0 gives 0 ms, and 61 falls outside the rule's range, so 1500
  // ms stays. Negative and non-numeric values keep it too.
  const Case cases[] = {
      {"{ LoginFailureDelay = 0; }", milliseconds(0)},
      {"{ LoginFailureDelay = 5s; }", milliseconds(5000)},
      {"{ LoginFailureDelay = 1m; }", milliseconds(60000)},
      {"{ LoginFailureDelay = 61; }", milliseconds(1500)},  // beyond a minute: kept
      {"{ LoginFailureDelay = -1; }", milliseconds(1500)},
      {"{ LoginFailureDelay = later; }", milliseconds(1500)},
      {"{ LogLevel = 2; }", milliseconds(1500)},  // absent: kept
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    // Starting at 1500 ms sets a kept value apart from every accepted one, zero included.
    VLoginFailure::SetDelay(milliseconds(1500));
    base_.write("Main.settings", c.file);
    VGeneralSettings::restoreSettings();
    EXPECT_EQ(VLoginFailure::Delay(), c.delay);
  }
  // Round trip: 3000 ms is written, the delay is cleared to 0, and restoring brings back 3000, so
  // the written unit matches the read unit.
  VLoginFailure::SetDelay(milliseconds(3000));
  ASSERT_TRUE(UpdateServerSettings().ok());
  VLoginFailure::SetDelay(milliseconds(0));
  VGeneralSettings::restoreSettings();
  EXPECT_EQ(VLoginFailure::Delay(), milliseconds(3000));
}

TEST_F(VGeneralSettingsTest, PublicAddressTakesAnIPv4OrIPv6AddressOrNothing) {
  struct Case {
    const char* file;
    const char* address;  // after reading the file, starting from "192.0.2.1"
  };
  const Case cases[] = {
      {"{ PublicAddress = 203.0.113.25; }", "203.0.113.25"},
      {"{ PublicAddress = \"\"; }", ""},
      {"{ PublicAddress = 255.255.255.255; }", "255.255.255.255"},
      {"{ PublicAddress = 203.0.113; }", "192.0.2.1"},
      {"{ PublicAddress = 203.0.113.256; }", "192.0.2.1"},
      {"{ PublicAddress = 203.0.113.025; }", "192.0.2.1"},  // read as octal elsewhere
      {"{ PublicAddress = 203.0.113.25.1; }", "192.0.2.1"},
      {"{ PublicAddress = mail.example.test; }", "192.0.2.1"},
      {"{ PublicAddress = \" 203.0.113.25\"; }", "192.0.2.1"},
      {"{ PublicAddress = \"2001:db8::25\"; }", "2001:db8::25"},
      {"{ PublicAddress = \"2001:DB8:0:0::25\"; }", "2001:db8::25"},
      {"{ PublicAddress = \"::ffff:203.0.113.25\"; }", "203.0.113.25"},
      {"{ PublicAddress = \"::\"; }", "192.0.2.1"},
      {"{ PublicAddress = \"2001:db8::25%eth0\"; }", "192.0.2.1"},
      {"{ LogLevel = 2; }", "192.0.2.1"},  // absent: kept
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    ASSERT_TRUE(VGeneralSettings::setPublicAddress("192.0.2.1"));
    base_.write("Main.settings", c.file);
    VGeneralSettings::restoreSettings();
    EXPECT_EQ(VGeneralSettings::publicAddress(), c.address);
  }
  ASSERT_TRUE(VGeneralSettings::setPublicAddress("198.51.100.7"));
  ASSERT_TRUE(UpdateServerSettings().ok());
  ASSERT_TRUE(VGeneralSettings::setPublicAddress(""));
  VGeneralSettings::restoreSettings();
  EXPECT_EQ(VGeneralSettings::publicAddress(), "198.51.100.7");
  // Cleared here because the fixture does not save or restore the public address.
  ASSERT_TRUE(VGeneralSettings::setPublicAddress(""));
}

// No file has been written yet, so this call covers the missing-file case: nothing changes and
// nothing is logged.
TEST_F(VGeneralSettingsTest, AMissingFileChangesNothingAndABrokenOneIsLogged) {
  VGeneralSettings::restoreSettings();
  EXPECT_EQ(ServerDomainName, "host.example.test");
  EXPECT_FALSE(log_.has("0 failed to read the main settings"));

  // The unterminated quote makes the whole file unreadable. LogLevel = 1 comes before the broken
  // part and is still not applied.
  base_.write("Main.settings", "{ LogLevel = 1; DomainName = \"unterminated; }");
  VGeneralSettings::restoreSettings();
  EXPECT_TRUE(log_.has("0 failed to read the main settings"));
  EXPECT_EQ(theServerLogLevel.load(), 5);
  EXPECT_EQ(ServerDomainName, "host.example.test");
}

TEST_F(VGeneralSettingsTest, UpdateWritesWhatRestoreReadsBack) {
  theServerLogLevel = 2;
  ServerDomainName = "mail-2.example.test";
  ASSERT_TRUE(UpdateServerSettings().ok());
  EXPECT_TRUE(base_.exists("Main.settings"));

  theServerLogLevel = 5;
  ServerDomainName = "other.test";
  VGeneralSettings::restoreSettings();
  EXPECT_EQ(theServerLogLevel.load(), 2);
  EXPECT_EQ(ServerDomainName, "mail-2.example.test");

  const std::optional<VSettings> composed = GetServerSettings();
  ASSERT_TRUE(composed.has_value());
  ASSERT_GE(composed->entries().size(), 2u);
  EXPECT_EQ(composed->entries()[0].key, "LogLevel");
  EXPECT_EQ(composed->entries()[1].key, "DomainName");
}

// The key is written even when empty (the main domain's name), read back as written, and a
// bad value is refused whole while the other keys go on. SIGHUP reads the key alone again,
// where a missing key means the default.
TEST_F(VGeneralSettingsTest, MailHostNameIsWrittenReadBackAndReloaded) {
  // The mail host name is empty here (TearDown and the default), and the check below shows the key
  // is still written as "".
  ASSERT_TRUE(UpdateServerSettings().ok());
  EXPECT_NE(base_.read("Main.settings").find("MailHostName = \"\";"), std::string::npos);
  ASSERT_TRUE(SetMailHostName("mail.example.test"));
  ASSERT_TRUE(UpdateServerSettings().ok());
  ASSERT_TRUE(SetMailHostName(""));
  VGeneralSettings::restoreSettings();
  EXPECT_EQ(MailHostName(), "mail.example.test");

  // "mail name" contains a blank, so it is no host name. The reload refuses it, and
  // restoreSettings logs it, keeps the old name and still applies LogLevel 2.
  base_.write("Main.settings", "{ MailHostName = \"mail name\"; LogLevel = 2; }");
  log_.clear();
  EXPECT_FALSE(VGeneralSettings::reloadMailHostName());
  VGeneralSettings::restoreSettings();
  EXPECT_TRUE(log_.has("0 MailHostName is not a valid host name; %s is kept"));
  EXPECT_EQ(MailHostName(), "mail.example.test");
  EXPECT_EQ(theServerLogLevel.load(), 2);

  // The trailing dot is dropped on reload, as it is for DomainName.
  base_.write("Main.settings", "{ MailHostName = imap.example.test.; }");
  EXPECT_TRUE(VGeneralSettings::reloadMailHostName());
  EXPECT_EQ(MailHostName(), "imap.example.test");
  // Without the key, the reload sets the default empty name, so MailHostName() reports the
  // DomainName set in SetUp.
  base_.write("Main.settings", "{ LogLevel = 2; }");
  EXPECT_TRUE(VGeneralSettings::reloadMailHostName());
  EXPECT_EQ(MailHostName(), "host.example.test");
}

// A stand-in for a layer outside core that keeps one key in the main settings.
std::int32_t theKeeperValue = 7;
void AddKeeperKey(VSettings& settings) {
  settings.addInt(theKeeperValue, "KeeperDelay");
}
bool ReadKeeperKey(const VSettings& settings) {
  return settings.getInt(theKeeperValue, 0, 100, "KeeperDelay");
}

TEST_F(VGeneralSettingsTest, KeepersAddTheirKeysAfterOursAndReadThemBack) {
  RegisterMainSettingsKeeper({"test keeper", &AddKeeperKey, &ReadKeeperKey});
  // The second registration under the same name replaces the first, so the loop below finds
  // exactly one "KeeperDelay".
  RegisterMainSettingsKeeper({"test keeper", &AddKeeperKey, &ReadKeeperKey});  // replaces

  theKeeperValue = 42;
  ASSERT_TRUE(UpdateServerSettings().ok());
  const std::optional<VSettings> composed = GetServerSettings();
  ASSERT_TRUE(composed.has_value());
  std::size_t found = 0;
  for (std::size_t i = 0; i < composed->entries().size(); ++i) {
    if (composed->entries()[i].key == "KeeperDelay") {
      ++found;
      EXPECT_GT(i, 1u);  // after "LogLevel" and "DomainName"
    }
  }
  EXPECT_EQ(found, 1u);

  // The 42 written by UpdateServerSettings comes back through ReadKeeperKey when the settings are
  // restored.
  theKeeperValue = 1;
  VGeneralSettings::restoreSettings();
  EXPECT_EQ(theKeeperValue, 42);

  // A value the keeper refuses leaves the keeper's value and the other keys alone.
  base_.write("Main.settings", "{ KeeperDelay = 1000; LogLevel = 3; }");
  // ReadKeeperKey returns false for 1000. theKeeperValue is untouched, and LogLevel 3 is applied
  // all the same.
  VGeneralSettings::restoreSettings();
  EXPECT_EQ(theKeeperValue, 42);
  EXPECT_EQ(theServerLogLevel.load(), 3);
}

TEST_F(VGeneralSettingsTest, AFailedUpdateIsLoggedAndReported) {
  // A folder that does not exist makes the atomic write fail. TearDown puts the directory back.
  SettingsDirectoryName = base_.file("no-such-folder");
  EXPECT_FALSE(UpdateServerSettings().ok());
  EXPECT_TRUE(log_.has("0 failed to update the main settings file"));
}

}  // namespace
