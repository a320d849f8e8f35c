/*
 * Tests the password-changing line protocol of VPWDInput over loopback connections that a
 * VStreamDispatch of a "PWD" module serves. Each test reads the greeting, sends commands one at a
 * time and compares each whole reply line. The fixture inherits the POP fixture's account layer,
 * so alice's stored password can be set with setOption and checked afterwards through the
 * account's own checkPassword. The conversation table covers the three command sets that HELP
 * reports (before USER, after USER, logged in), the refusals and the length limit. Other tests
 * cover a password changed elsewhere, the TLS requirement, an empty stored password, the log and
 * the refusal delay.
 */
#include "access/VPWDInput.h"

#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "access/VPOPTestSupport.h"
#include "access/VPWD.h"
#include "core/VMailHostName.h"

namespace {

using poptest::kPassword;
using poptest::kUser;
using poptest::VPOPClient;

// Shared reply lines, CRLF included; kInvalid answers any command that the current state does not
// accept, known or not.
const std::string kInvalid = "500 Invalid command; use HELP\r\n";
const std::string kSendPass = "300 please send the PASS\r\n";
const std::string kLoginOK = "200 login OK, proceed\r\n";
const std::string kRefused = "500 incorrect password\r\n";
const std::string kUpdated = "200 Password updated\r\n";
const std::string kClosed = "200 Zelmora PWD Server connection closed\r\n";

// One command and the exact reply line expected for it.
struct Step {
  std::string command;
  std::string reply;
};

// The password sessions beside the POP fixture's accounts layer (alice, "open sesame").
class VPWDSessionTest : public poptest::VPOPTest {
 protected:
  void SetUp() override {
    poptest::VPOPTest::SetUp();
    pwdDispatcher_.setMaxStreams(4);
  }
  // The dispatcher closes before the base fixture tears down, so its sessions stop while the
  // accounts they use still exist.
  void TearDown() override {
    pwdDispatcher_.close();
    poptest::VPOPTest::TearDown();
  }

  // Hands the server end of a loopback pair to the dispatcher under the fixture's client address.
  // Returns nullptr after recording a failure when either step fails, so callers must ASSERT on
  // the result.
  std::unique_ptr<VPOPClient> connectPWD() {
    auto [client, server] = nettest::LoopbackPair();
    if (!client || !pwdDispatcher_.putJobSocket(std::move(server), poptest::kClientAddress)) {
      ADD_FAILURE() << "cannot start a session";
      return nullptr;
    }
    auto session = std::make_unique<VPOPClient>(std::move(client));
    // The greeting is consumed here, so later command calls see only the replies to commands.
    greeting_ = session->readLine();
    return session;
  }

  // A connection that cannot be made stops the test; each mismatched reply is reported with the
  // command that drew it.
  void run(const std::vector<Step>& steps) {
    auto client = connectPWD();
    ASSERT_TRUE(client);
    for (const Step& step : steps) {
      EXPECT_EQ(client->command(step.command), step.reply) << "C: " << step.command;
    }
  }

  // Whether alice can log in with `password` (the account layer's own check).
  bool accepts(const std::string& password) {
    VAccountHandle account = open(kUser);
    // Both nullopts make this a plain password check that is not a login, so it records nothing in
    // the account's info.
    return account && account->checkPassword(password, std::nullopt, std::nullopt);
  }

  VModule pwdModule_{"PWD"};
  // Declared after pwdModule_, so the pointer refers to a constructed module; the factory gives
  // each session a fresh VPWDInput.
  VStreamDispatch pwdDispatcher_{&pwdModule_, [] { return std::make_unique<VPWDInput>(); }};
};

TEST_F(VPWDSessionTest, GreetingNamesTheDomainAndVersion) {
  auto client = connectPWD();
  ASSERT_TRUE(client);
  EXPECT_EQ(greeting_, "200 Zelmora at example.com PWD Server 1.0b5 ready\r\n");
  EXPECT_EQ(client->command("QUIT"), kClosed);
  EXPECT_EQ(client->readLine(), "");  // the server closed the connection
  ASSERT_TRUE(SetMailHostName("pwd.example.com"));
  auto named = connectPWD();
  ASSERT_TRUE(named);
  EXPECT_EQ(greeting_, "200 Zelmora at pwd.example.com PWD Server 1.0b5 ready\r\n");
  // The host name is set back to empty, so later tests do not see pwd.example.com.
  ASSERT_TRUE(SetMailHostName(""));
}

// The conversation table: commands in and out of their state, the refusals and what state
// they leave, and the password limits.
TEST_F(VPWDSessionTest, Conversation) {
  // Exactly kPasswordMax (99) characters, the longest new password accepted; one more character
  // draws the "longer than 99" refusal.
  const std::string longPassword(VAccount::kPasswordMax, 'p');
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::string finalPassword;  // what alice logs in with afterwards
  };
  // Commands are matched without regard to case ("help"). An unknown user still gets kSendPass and
  // the same refusal as a wrong password. An over-long PASS is refused like a wrong one, and PASS
  // after any refusal is invalid until USER comes again. Blanks after NEWPASS are skipped and
  // inner ones kept, so "NEWPASS  second  one" stores "second  one" and "NEWPASS   " counts as
  // empty.
  const std::vector<Case> cases = {
      {"help in every state and an unknown command",
       {{"HELP", "200 Valid commands: USER, QUIT, HELP\r\n"},
        {"NOOP", kInvalid},
        {"USER alice", kSendPass},
        {"help", "200 Valid commands: PASS, QUIT, HELP\r\n"},
        {"PASS open sesame", kLoginOK},
        {"HELP", "200 Valid commands: QUIT, NOOP, NEWPASS, HELP\r\n"},
        {"NOOP", "200 cool\r\n"},
        {"USER alice", kInvalid},
        {"QUIT", kClosed}},
       kPassword},
      {"wrong order",
       {{"NEWPASS secret", kInvalid},
        {"PASS open sesame", kInvalid},
        {"USER alice", kSendPass},
        // Anything but PASS goes back to the first state.
        {"NEWPASS secret", kInvalid},
        {"PASS open sesame", kInvalid},
        {"QUIT", kClosed}},
       kPassword},
      {"a wrong password returns to the first state",
       {{"USER alice", kSendPass},
        {"PASS open", kRefused},
        {"PASS open sesame", kInvalid},
        {"USER nobody", kSendPass},
        {"PASS open sesame", kRefused},
        {"USER alice", kSendPass},
        {"PASS " + std::string(VAccount::kPasswordMax + 1, 'x'), kRefused},
        {"QUIT", kClosed}},
       kPassword},
      {"two changes in a row, blanks kept",
       {{"USER alice", kSendPass},
        {"PASS open sesame", kLoginOK},
        {"NEWPASS first new one", kUpdated},
        {"NEWPASS  second  one", kUpdated},
        {"QUIT", kClosed}},
       "second  one"},
      {"empty and over-long new passwords are refused whole",
       {{"USER alice", kSendPass},
        {"PASS open sesame", kLoginOK},
        {"NEWPASS", "500 the new password is empty\r\n"},
        {"NEWPASS   ", "500 the new password is empty\r\n"},
        {"NEWPASS " + longPassword + "x", "500 the new password is longer than 99 characters\r\n"},
        {"NEWPASS " + longPassword, kUpdated},
        {"QUIT", kClosed}},
       longPassword},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The password is reset before each case, so a case that changed it cannot affect the next
    // one.
    setOption(VAccount::keyPassword, kPassword);
    run(c.steps);
    EXPECT_TRUE(accepts(c.finalPassword));
    // When the case changed the password, the old one must also stop working.
    if (c.finalPassword != kPassword) {
      EXPECT_FALSE(accepts(kPassword));
    }
  }
}

TEST_F(VPWDSessionTest, ARefusedChangeKeepsTheOldPassword) {
  auto client = connectPWD();
  ASSERT_TRUE(client);
  EXPECT_EQ(client->command("USER alice"), kSendPass);
  EXPECT_EQ(client->command("PASS open sesame"), kLoginOK);
  // Someone else changed the password meanwhile: the session's old one no longer matches.
  setOption(VAccount::keyPassword, "changed elsewhere");
  EXPECT_EQ(client->command("NEWPASS mine"), "500 password updating failed\r\n");
  EXPECT_TRUE(accepts("changed elsewhere"));
  EXPECT_FALSE(accepts("mine"));
}

// With "RequireTLSForLogin" a plain connection from a stranger's network gets no login (the
// TLS listener is the way in); loopback logs in as before.
TEST_F(VPWDSessionTest, RequireTLSForLoginRefusesPlainLoginsFromAfar) {
  // A separate module and dispatcher with RequireTLSForLogin on; the fixture's dispatcher is left
  // as it is.
  VPWD module(0, [] { return std::make_unique<VPWDInput>(); });
  VSettings settings;
  settings.addBoolean(true, VAccessModule::keyRequireTLSForLogin);
  ASSERT_TRUE(module.setSettings(&settings));
  VStreamDispatch dispatcher(&module, [] { return std::make_unique<VPWDInput>(); });
  dispatcher.setMaxStreams(2);
  const struct {
    VIPAddress remote;
    std::string reply;
  } cases[] = {{VIPAddress::FromIPv4(0xC0000209), "500 login needs a TLS connection\r\n"},
               {poptest::kClientAddress, kLoginOK}};
  for (const auto& c : cases) {
    auto [client, server] = nettest::LoopbackPair();
    ASSERT_TRUE(dispatcher.putJobSocket(std::move(server), c.remote));
    VPOPClient session(std::move(client));
    // The greeting is read and discarded.
    session.readLine();
    EXPECT_EQ(session.command("USER alice"), kSendPass);
    EXPECT_EQ(session.command("PASS open sesame"), c.reply);
    session.command("QUIT");
  }
  // The dispatcher holds a pointer to the module, so it is closed first.
  dispatcher.close();
  module.close();
}

TEST_F(VPWDSessionTest, AnEmptyStoredPasswordCannotLogIn) {
  setOption(VAccount::keyPassword, "");
  // An empty stored password matches nothing, not even an empty PASS.
  run({{"USER alice", kSendPass}, {"PASS ", kRefused}, {"QUIT", kClosed}});
}

TEST_F(VPWDSessionTest, PasswordsNeverReachTheLog) {
  // Cleared so that only this test's session lines are searched.
  log_.clear();
  run({{"USER alice", kSendPass},
       {"PASS wrong guess", kRefused},
       {"USER alice", kSendPass},
       {"PASS open sesame", kLoginOK},
       {"NEWPASS brand new", kUpdated},
       {"QUIT", kClosed}});
  // Waits for the session to end, so all of its log lines are written before they are searched.
  EXPECT_TRUE(sessionsEnded());
  EXPECT_TRUE(log_.hasFormat("user '%s' connected"));
  // "sesame" is only a fragment of the good password, so even a partial echo of it fails the test.
  for (const char* secret : {"wrong guess", "sesame", "brand new"}) {
    EXPECT_FALSE(log_.mentions(secret)) << secret;
  }
}

TEST_F(VPWDSessionTest, ARefusedLoginIsAnsweredAfterTheDelay) {
  constexpr std::chrono::milliseconds kDelay{250};
  VLoginFailure::SetDelay(kDelay);
  // The same delay is expected for an existing account and for an unknown one; the time is
  // measured from just before PASS is sent until its reply arrives.
  for (const char* user : {"alice", "nobody"}) {
    auto client = connectPWD();
    ASSERT_TRUE(client);
    EXPECT_EQ(client->command(std::string("USER ") + user), kSendPass);
    const auto sent = std::chrono::steady_clock::now();
    EXPECT_EQ(client->command("PASS wrong"), kRefused);
    EXPECT_GE(std::chrono::steady_clock::now() - sent, kDelay) << user;
  }
}

}  // namespace
