#include "smtp/VSMTP.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "auth/VIPLists.h"
#include "core/VServer.h"
#include "core/VSettings.h"
#include "net/VNetTestHarness.h"
#include "smtp/VSMTPInput.h"
#include "tests/support/VTempBase.h"

namespace {

constexpr std::uint32_t kOwnAddress = (10u << 24) | (1u << 16) | (2u << 8) | 3u;  // 10.1.2.3

// Each test gets a new module whose settings stay empty until the test calls setSettings; smtp_ is
// the same object seen as VSMTP, for the members VModule lacks.
class VSMTPTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Closed first so that no addresses left by an earlier test sit beside kOwnAddress.
    VIPLists::close();
    VIPLists::setLocalAddresses({VIPAddress::FromIPv4(kOwnAddress)});
    module_ = VSMTP::Create();
    smtp_ = static_cast<VSMTP*>(module_.get());
  }
  void TearDown() override {
    // The module is closed before it is destroyed, and only then are the IP lists emptied again.
    module_->close();
    module_.reset();
    VIPLists::close();
    // VSMTPInput's settings are static, read back through VSMTPInput::inputSizeLimit(), so they
    // are set again here with no dictionary, keeping a limit applied through the module out of the
    // next test.
    ASSERT_TRUE(VSMTPInput::setSettings(nullptr));
  }
  // Settings with the listeners on free loopback ports, never the system ports.
  VSettings Settings() {
    VSettings settings;
    for (const char* key :
         {VSMTP::keyListener, VSMTP::keySubmissionListener, VSMTP::keySubmissionsListener}) {
      VSettings listener;
      listener.addInt(nettest::FreeLoopbackPort(), VListener::keyPortNumber);
      listener.addString("127.0.0.1", VListener::keyAddress);
      settings.addSubOptions(std::move(listener), key);
    }
    return settings;
  }

  std::unique_ptr<VModule> module_;
  VSMTP* smtp_ = nullptr;
};

TEST_F(VSMTPTest, RoutingHookAnswersByDestinationKind) {
  using Kind = VRouteResult::Kind;
  struct Case {
    std::string domain;
    std::string localName;
    bool final;
    bool useForeign;
    std::optional<Kind> kind;  // nullopt: not this module's address
    std::string text;          // the error text
    std::string domainAfter;
    std::string localAfter;
  };
  // 250 characters, to show that a long local part is neither refused nor shortened.
  const std::string longLocal(250, 'l');
  const std::vector<Case> cases = {
      {"", "user", true, false, std::nullopt, "", "", "user"},
      {"192.0.2.9", "user", false, false, Kind::kRouteAgain, "", "[192.0.2.9]", "user"},
      {"[192.0.2.9]", "user", false, false, Kind::kAccepted, "", "[192.0.2.9]", "user"},
      {"[10.1.2.3]", "user", false, false, Kind::kRouteAgain, "", "", "user"},
      {"[127.0.0.1]", "user", true, false, Kind::kRouteAgain, "", "", "user"},
      {"[300.1.2.3]", "user", false, false, Kind::kError, "bad IP address format", "", ""},
      {"[192.0.2.9", "user", false, false, Kind::kError, "bad IP address format", "", ""},
      {"[0.0.0.0]", "user", false, false, Kind::kError, "bad IP address format", "", ""},
      // IPv6 literals: loopback is ours; another is relayed to, written one way only.
      {"[IPv6:::1]", "user", false, false, Kind::kRouteAgain, "", "", "user"},
      {"[ipv6:2001:DB8:0::9]", "user", false, false, Kind::kAccepted, "", "[IPv6:2001:db8::9]",
       "user"},
      {"[IPv6:::ffff:192.0.2.9]", "user", false, false, Kind::kAccepted, "", "[192.0.2.9]", "user"},
      {"[IPv6:::]", "user", false, false, Kind::kError, "bad IP address format", "", ""},
      {"[IPv6:2001:db8::g]", "user", false, false, Kind::kError, "bad IP address format", "", ""},
      {"[2001:db8::9]", "user", false, false, Kind::kError, "bad IP address format", "", ""},
      {"[X-tag:abc]", "user", false, false, Kind::kError, "bad IP address format", "", ""},
      {"Host.smtp", "user", false, false, Kind::kAccepted, "", "host", "user"},
      {"host.SMTP", "user", false, false, std::nullopt, "", "host.SMTP", "user"},
      {"host.SMTP", "user", true, false, Kind::kAccepted, "", "host.smtp", "user@host.SMTP"},
      {".smtp", "user", false, false, std::nullopt, "", ".smtp", "user"},
      {"Example.COM", "user", false, false, std::nullopt, "", "Example.COM", "user"},
      {"Example.COM", "user", true, false, Kind::kAccepted, "", "example.com", "user@Example.COM"},
      {"localhost", "user", true, false, std::nullopt, "", "localhost", "user"},
      {"example.com", "user", true, true, Kind::kAccepted, "", "relay.provider.test",
       "user@example.com"},
      {"[10.9.9.9]", "user", false, true, Kind::kAccepted, "", "[10.9.9.9]", "user"},
      {"example.com", longLocal, true, false, Kind::kAccepted, "", "example.com", longLocal},
  };
  for (const Case& c : cases) {
    VSettings settings = Settings();
    // The relay host name is set in every case, but it shows up as domainAfter only where
    // useForeign is on.
    settings.addBoolean(c.useForeign, VSMTP::keyUseForeignServer);
    settings.addString("relay.provider.test", VSMTP::keyForeignServer);
    // Settings are applied anew for each case, so one case's fixed-relay switch cannot carry into
    // the next.
    ASSERT_TRUE(smtp_->setSettings(&settings));
    std::string domain = c.domain;
    std::string localName = c.localName;
    // routeAddress may rewrite domain and localName in place; the copies let the case compare them
    // afterwards.
    const std::optional<VRouteResult> answer = smtp_->routeAddress(domain, localName, c.final);
    // The local part is cut to 10 characters so that the 250-character case keeps its failure
    // message short.
    const std::string label = c.domain + " / " + c.localName.substr(0, 10) +
                              (c.final ? " final" : " first") + (c.useForeign ? " foreign" : "");
    // A fatal check: the lines below dereference answer only when it holds a value.
    ASSERT_EQ(answer.has_value(), c.kind.has_value()) << label;
    // Not this module's address: the strings must come back as the case lists them, which for
    // these cases means unchanged.
    if (!answer) {
      EXPECT_EQ(domain, c.domainAfter) << label;
      EXPECT_EQ(localName, c.localAfter) << label;
      continue;
    }
    EXPECT_EQ(answer->kind(), *c.kind) << label;
    // For errors only the text is compared; domain and localName go unchecked, so the empty
    // strings in those cases are never used.
    if (answer->isError()) {
      EXPECT_EQ(answer->text(), c.text) << label;
      continue;
    }
    EXPECT_EQ(domain, c.domainAfter) << label;
    EXPECT_EQ(localName, c.localAfter) << label;
  }
}

TEST_F(VSMTPTest, StrangersMayNotRelayUnlessTheAdministratorSaysSo) {
  // Checked once before any settings and once with a dictionary lacking the key: both leave
  // relaying for strangers off.
  EXPECT_FALSE(smtp_->canRelayStrangers());
  VSettings settings = Settings();
  ASSERT_TRUE(smtp_->setSettings(&settings));
  EXPECT_FALSE(smtp_->canRelayStrangers());
  settings.addBoolean(true, VSMTP::keyRelayStrangers);
  ASSERT_TRUE(smtp_->setSettings(&settings));
  EXPECT_TRUE(smtp_->canRelayStrangers());
}

TEST_F(VSMTPTest, SettingsRoundTripAndRefuseBadValues) {
  VSettings settings = Settings();
  settings.addBoolean(true, VSMTP::keyVerifyReturnPath);
  settings.addBoolean(true, VSMTP::keyUseForeignServer);
  settings.addString("relay.provider.test", VSMTP::keyForeignServer);
  // Read back below with getString as the text "1048576".
  settings.addInt(1048576, VSMTPInput::keyInputSizeLimit);
  ASSERT_TRUE(smtp_->setSettings(&settings));
  EXPECT_TRUE(smtp_->shouldCheckMailFrom());
  EXPECT_TRUE(smtp_->viaFixedServer());
  EXPECT_EQ(smtp_->foreignServerName(), "relay.provider.test");
  EXPECT_EQ(VSMTPInput::inputSizeLimit(), 1048576);
  ASSERT_NE(smtp_->listener(), nullptr);
  // Polled rather than checked at once, since listening may begin after setSettings returns; with
  // no MaxInputChannels key the listener takes VSMTP::kDefaultChannels.
  EXPECT_TRUE(nettest::WaitUntil([&] { return smtp_->listener()->isListening(); }));
  EXPECT_EQ(smtp_->listener()->maxStreams(), VSMTP::kDefaultChannels);

  const std::optional<VSettings> stored = smtp_->getSettings();
  ASSERT_TRUE(stored.has_value());
  std::string text;
  ASSERT_TRUE(stored->getString(text, 300, VSMTP::keyForeignServer));
  EXPECT_EQ(text, "relay.provider.test");
  ASSERT_TRUE(stored->getString(text, 300, VSMTPInput::keyInputSizeLimit));
  EXPECT_EQ(text, "1048576");
  // Each of the three listener dictionaries is kept in the stored settings together with its port.
  for (const char* key :
       {VSMTP::keyListener, VSMTP::keySubmissionListener, VSMTP::keySubmissionsListener}) {
    const VSettings* listener = nullptr;
    ASSERT_TRUE(stored->getSubOptions(listener, key));
    ASSERT_NE(listener, nullptr) << key;
    EXPECT_TRUE(listener->contains(VListener::keyPortNumber)) << key;
  }
  EXPECT_TRUE(nettest::WaitUntil([&] { return smtp_->submissionsListener()->isListening(); }));

  // A missing relay host key clears it.
  VSettings withoutServer = Settings();
  ASSERT_TRUE(smtp_->setSettings(&withoutServer));
  EXPECT_EQ(smtp_->foreignServerName(), "");

  struct Bad {
    const char* key;
    VSettingsValue value;
  };
  // One wrong key per case, each on a fresh Settings() dictionary, so a refusal comes from that
  // key alone: a negative size, an array for a boolean, a dictionary for a text, and a text where
  // a listener dictionary belongs.
  const std::vector<Bad> bad = {
      {VSMTPInput::keyInputSizeLimit, "-2"},
      {VSMTP::keyRelayStrangers, VSettingsArray{}},
      {VSMTP::keyForeignServer, VSettings{}},
      {VSMTP::keyListener, "not a dictionary"},
      {VSMTP::keySubmissionListener, "not a dictionary"},
      {VSMTP::keySubmissionsListener, "not a dictionary"},
  };
  for (const Bad& b : bad) {
    VSettings wrong = Settings();
    wrong.set(b.key, b.value);
    EXPECT_FALSE(smtp_->setSettings(&wrong)) << b.key;
  }
}

// POP-before-SMTP is asked for in a new base; a base of an older version, which relayed for
// POP3 and IMAP clients unasked, keeps doing so, and the choice is written down at once so
// that it never depends on the base's age again.
TEST(VSMTPUpgradeTest, POPBeforeSMTPIsWrittenOnceByTheAgeOfTheBase) {
  // ok is what UpgradeSettingsFile reports; popBeforeSMTP and logLevel describe the file it leaves
  // behind.
  struct Case {
    const char* name;
    bool newBase;
    std::optional<std::string> file;  // none: no SMTP.settings
    bool ok;
    std::optional<bool> popBeforeSMTP;  // in the file afterwards; none: not there
    std::optional<std::int64_t> logLevel;
  };
  // Where no file existed, the upgrade writes LogLevel 3 along with the key; an existing file
  // keeps its level, or its lack of one, and gains POPBeforeSMTP only when it has none.
  const Case cases[] = {
      {"new base", true, std::nullopt, true, false, 3},
      {"older base without a file", false, std::nullopt, true, true, 3},
      {"older file without the key", false, "{ LogLevel = 2; RelayStrangers = NO; }", true, true,
       2},
      {"older file without a level stays without one", false, "{ RelayStrangers = NO; }", true,
       true, std::nullopt},
      {"the key is kept", false, "{ LogLevel = 4; POPBeforeSMTP = NO; }", true, false, 4},
      {"a damaged file is left alone", false, "{ LogLevel = ", false, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VTempBase base;
    // The global SettingsDirectoryName points both the upgrade and the reads at this case's
    // temporary base; it is cleared after the loop.
    SettingsDirectoryName = base.string();
    if (c.file) {
      base.write("SMTP.settings", *c.file);
    }
    EXPECT_EQ(VSMTP::UpgradeSettingsFile(c.newBase).ok(), c.ok);
    if (!c.ok) {
      // A failed upgrade must leave the damaged text exactly as it was written.
      EXPECT_EQ(base.read("SMTP.settings"), *c.file);
      continue;
    }
    const VResult<VSettings> stored = LoadSettingsFile(base.file("SMTP.settings"));
    ASSERT_TRUE(stored.ok());
    // Starts as the opposite of the expected value, so the check passes only if getBoolean really
    // wrote it.
    bool popBeforeSMTP = !*c.popBeforeSMTP;
    EXPECT_TRUE(stored.value().getBoolean(popBeforeSMTP, VSMTP::keyPOPBeforeSMTP));
    EXPECT_EQ(popBeforeSMTP, *c.popBeforeSMTP);
    std::int32_t level = -1;
    // Whether LogLevel is present is compared first, so a file without a level is checked as such
    // and never read as a default.
    EXPECT_EQ(stored.value().contains(VModule::keyLogLevel), c.logLevel.has_value());
    if (c.logLevel) {
      EXPECT_TRUE(stored.value().getInt(level, VModule::ruleLogLevel));
      EXPECT_EQ(level, *c.logLevel);
    }
    // A second start finds the key and changes nothing, whatever it takes the base for.
    const std::string written = base.read("SMTP.settings");
    // Run again with the base's age flipped: the text must stay identical byte for byte.
    EXPECT_TRUE(VSMTP::UpgradeSettingsFile(!c.newBase).ok());
    EXPECT_EQ(base.read("SMTP.settings"), written);
  }
  SettingsDirectoryName.clear();
}

TEST_F(VSMTPTest, BusyReplyNamesTheServerAndTheReason) {
  // ServerDomainName is global; EXPECT_EQ does not end the test on failure, so the saved name is
  // put back every time.
  const std::string savedName = ServerDomainName;
  ServerDomainName = "mail.example.test";
  // The two admission reasons differ only in the words naming the cause; both replies carry code
  // 421 and end in CRLF.
  EXPECT_EQ(VSMTP::BusyReply(VAdmission::kAllChannelsBusy),
            "421 mail.example.test too many connections, try later\r\n");
  EXPECT_EQ(VSMTP::BusyReply(VAdmission::kAddressBusy),
            "421 mail.example.test too many connections from your address, try later\r\n");
  ServerDomainName = savedName;
}

TEST_F(VSMTPTest, ClosingReceivingClosesTheListener) {
  VSettings settings = Settings();
  ASSERT_TRUE(smtp_->setSettings(&settings));
  // closeReceiving drops all three listeners, not only the main one.
  smtp_->closeReceiving();
  EXPECT_EQ(smtp_->listener(), nullptr);
  EXPECT_EQ(smtp_->submissionListener(), nullptr);
  EXPECT_EQ(smtp_->submissionsListener(), nullptr);
  // Settings still apply to everything but the listener.
  settings.addBoolean(true, VSMTP::keyRelayStrangers);
  EXPECT_TRUE(smtp_->setSettings(&settings));
  EXPECT_TRUE(smtp_->canRelayStrangers());
}

}  // namespace
