/*
 * Runs ManageSieve sessions end to end over loopback sockets. A stream dispatcher builds one
 * VManageSieveInput for each connection, and each test sends command lines and compares every
 * reply with the text expected. The fixture creates one account with a password and sets the
 * login-failure delay to zero, restoring the saved delay in TearDown, so refused logins answer at
 * once. A Step pairs a command with the whole reply, read up to the first OK, NO or BYE line or
 * the empty SASL challenge, and a Step with an empty command only reads. The tests cover login,
 * the script commands, vacation :from checks, input that ends the session, the pre-login limits
 * and TLS required for login.
 */
#include "access/VManageSieveInput.h"

#include <poll.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "access/VManageSieve.h"
#include "accounts/VAccountsTestFixture.h"
#include "accounts/VSieveScripts.h"
#include "core/VLoginFailure.h"
#include "core/VModule.h"
#include "core/VServer.h"
#include "net/VNetTestHarness.h"
#include "net/VStreamDispatch.h"
#include "net/VTLSContext.h"
#include "net/VTLSTestClient.h"
#include "tests/support/VTempBase.h"

namespace {

constexpr char kUser[] = "alice";
constexpr char kPassword[] = "open sesame";
const VIPAddress kClientAddress = VIPAddress::FromIPv4(0x7F000002);
// base64 of "\0alice\0open sesame", "\0alice\0wrong" and "bob\0alice\0open sesame".
constexpr char kGoodPlain[] = "AGFsaWNlAG9wZW4gc2VzYW1l";
constexpr char kWrongPlain[] = "AGFsaWNlAHdyb25n";
constexpr char kProxyPlain[] = "Ym9iAGFsaWNlAG9wZW4gc2VzYW1l";

const std::string kOK = "OK \"completed\"\r\n";
const std::string kLoggedIn = "OK \"logged in\"\r\n";
const std::string kFailed = "NO \"authentication failed\"\r\n";

struct Step {
  std::string command;  // sent with CR LF; none when empty
  std::string reply;    // every line up to OK, NO or BYE (or the challenge "")
};

class VManageSieveInputTest : public VAccountsTest {
 protected:
  void SetUp() override {
    VAccountsTest::SetUp();
    // This is the account that the PLAIN constants below log in as.
    ASSERT_TRUE(createAccountWithPassword(kUser, kPassword));
    // Saved so TearDown can restore it; with a zero delay, WaitUntilDue in checkLogin returns at
    // once for each refused login.
    savedDelay_ = VLoginFailure::Delay();
    VLoginFailure::SetDelay(std::chrono::milliseconds(0));
    dispatcher_.setMaxStreams(4);
  }
  void TearDown() override {
    // The dispatcher is closed first, before the delay and the accounts fixture it serves are
    // restored and torn down.
    dispatcher_.close();
    VLoginFailure::SetDelay(savedDelay_);
    VAccountsTest::TearDown();
  }

  // Connects and returns the greeting.
  std::string connect() {
    auto [client, server] = nettest::LoopbackPair();
    // The server end goes to the dispatcher with a fixed client address; the client end is kept
    // for the steps.
    EXPECT_TRUE(client && dispatcher_.putJobSocket(std::move(server), kClientAddress));
    client_ = std::move(client);
    return readReply();
  }
  std::string readReply() {
    std::string all;
    // An empty line ends the reply as well, because it marks a closed connection; the cap of 1000
    // lines keeps a runaway reply from looping for ever.
    for (int lines = 0; lines < 1000; ++lines) {
      const std::string line = nettest::ReceiveLine(client_);
      all += line;
      if (line.empty() || line.starts_with("OK") || line.starts_with("NO") ||
          line.starts_with("BYE") || line == "\"\"\r\n") {
        break;
      }
    }
    return all;
  }
  void run(const std::vector<Step>& steps) {
    for (const Step& step : steps) {
      // A step with no command only reads, to collect an unprompted BYE or the close.
      if (!step.command.empty()) {
        ASSERT_TRUE(nettest::SendAll(client_, step.command + "\r\n"));
      }
      EXPECT_EQ(readReply(), step.reply) << "C: " << step.command;
    }
  }
  // Opens the account directly, not through the protocol, to check what a session really stored.
  VSieveScripts scripts() { return VSieveScripts(*open(kUser)); }

  VModule module_{"SIEVE"};
  VStreamDispatch dispatcher_{&module_, [] { return std::make_unique<VManageSieveInput>(); }};
  VSocket client_;
  std::chrono::milliseconds savedDelay_{0};
};

TEST_F(VManageSieveInputTest, GreetingListsTheCapabilities) {
  const std::string greeting = connect();
  // Only the two ends are fixed: the SIEVE list is checked by its first names only, and a STARTTLS
  // line may sit between it and UNAUTHENTICATE.
  EXPECT_TRUE(
      greeting.starts_with("\"IMPLEMENTATION\" \"Zelmora ManageSieve 1.0b5\"\r\n"
                           "\"SASL\" \"PLAIN\"\r\n\"SIEVE\" \"fileinto envelope"))
      << greeting;
  EXPECT_TRUE(
      greeting.ends_with("\"UNAUTHENTICATE\"\r\n\"VERSION\" \"1.0\"\r\n"
                         "OK \"Zelmora ManageSieve ready\"\r\n"))
      << greeting;
}

TEST_F(VManageSieveInputTest, Login) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // In the third case the answer to the challenge is a non-synchronising literal {24+}, where 24
  // is the length of kGoodPlain. The lower-case command and mechanism in the second case show that
  // both match without regard to case.
  const std::vector<Case> cases = {
      // Each refusal counts toward the bad commands that end the session (five).
      {"refusals",
       {{"LISTSCRIPTS", "NO \"log in first (AUTHENTICATE)\"\r\n"},
        {"AUTHENTICATE \"PLAIN\" \"" + std::string(kWrongPlain) + "\"", kFailed},
        {"AUTHENTICATE \"PLAIN\" \"" + std::string(kProxyPlain) + "\"", kFailed},
        {"AUTHENTICATE \"LOGIN\"", "NO \"unsupported SASL mechanism\"\r\n"},
        {"AUTHENTICATE \"PLAIN\" \"!!\"", "NO \"malformed SASL response\"\r\n"},
        {"", "BYE \"too many bad commands\"\r\n"},
        {"", ""}}},
      {"initial response",
       {{"NOOP", "OK \"Done\"\r\n"},
        {"authenticate \"plain\" \"" + std::string(kGoodPlain) + "\"", kLoggedIn},
        {"AUTHENTICATE \"PLAIN\" \"" + std::string(kGoodPlain) + "\"",
         "NO \"you have already logged in\"\r\n"},
        {"STARTTLS", "NO \"you have already logged in\"\r\n"},
        {"LISTSCRIPTS", kOK},
        {"UNAUTHENTICATE", kOK},
        {"LISTSCRIPTS", "NO \"log in first (AUTHENTICATE)\"\r\n"},
        {"LOGOUT", "OK \"Zelmora ManageSieve closing connection\"\r\n"}}},
      {"continuation, with a literal and cancelled",
       {{"AUTHENTICATE \"PLAIN\"", "\"\"\r\n"},
        {"\"*\"", "NO \"authentication cancelled\"\r\n"},
        {"AUTHENTICATE \"PLAIN\"", "\"\"\r\n"},
        {"\"" + std::string(kWrongPlain) + "\"", kFailed},
        {"AUTHENTICATE \"PLAIN\"", "\"\"\r\n"},
        {"{24+}\r\n" + std::string(kGoodPlain), kLoggedIn}}},
  };
  // Each case opens a new connection, because the refusals case ends its session with BYE.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    connect();
    run(c.steps);
  }
}

TEST_F(VManageSieveInputTest, Scripts) {
  connect();
  const std::string script = "require \"fileinto\";\r\nfileinto \"Lists\";\r\n";
  // A non-synchronising literal, so the server reads the script without sending a continuation;
  // here the count is 40.
  const std::string literal = "{" + std::to_string(script.size()) + "+}\r\n" + script;
  run({
      {"AUTHENTICATE \"PLAIN\" \"" + std::string(kGoodPlain) + "\"", kLoggedIn},
      {"HAVESPACE \"a\" 1000", kOK},
      {"HAVESPACE \"a\" 65537", "NO (QUOTA/MAXSIZE) \"the script is larger than 65536 bytes\"\r\n"},
      {"HAVESPACE \"../a\" 10", "NO \"invalid script name\"\r\n"},
      {"PUTSCRIPT \"rules\" " + literal, kOK},
      {"PUTSCRIPT \"bad\" {25+}\r\nif true {\r\n  fileinto;\r\n}",
       "NO \"line 2: fileinto needs require \\\"fileinto\\\"\"\r\n"},
      {"CHECKSCRIPT {5+}\r\nkeep;", "OK \"script is valid\"\r\n"},
      {"CHECKSCRIPT {6+}\r\nkeep\xFF;", "NO \"the script is not UTF-8\"\r\n"},
      {"PUTSCRIPT \"second\" \"keep;\"", kOK},
      {"LISTSCRIPTS", "\"rules\"\r\n\"second\"\r\n" + kOK},
      {"SETACTIVE \"rules\"", kOK},
      {"SETACTIVE \"none\"", "NO (NONEXISTENT) \"there is no script of that name\"\r\n"},
      {"LISTSCRIPTS", "\"rules\" ACTIVE\r\n\"second\"\r\n" + kOK},
      {"GETSCRIPT \"rules\"",
       "{" + std::to_string(script.size()) + "}\r\n" + script + "\r\n" + kOK},
      {"DELETESCRIPT \"rules\"", "NO (ACTIVE) \"the active script cannot be deleted\"\r\n"},
      {"RENAMESCRIPT \"rules\" \"second\"",
       "NO (ALREADYEXISTS) \"a script of that name exists already\"\r\n"},
      {"RENAMESCRIPT \"rules\" \"main\"", kOK},
      {"LISTSCRIPTS", "\"main\" ACTIVE\r\n\"second\"\r\n" + kOK},
      {"SETACTIVE \"\"", kOK},
      {"DELETESCRIPT \"main\"", kOK},
      {"GETSCRIPT \"main\"", "NO (NONEXISTENT) \"there is no script of that name\"\r\n"},
      {"NOOP \"t1\"", "OK (TAG \"t1\") \"Done\"\r\n"},
      {"PUTSCRIPT \"x\"", "NO \"wrong arguments for this command\"\r\n"},
      {"FROB", "NO \"unknown command\"\r\n"},
  });
  // Only "second" is left, because "rules", renamed "main", was made inactive and then deleted.
  const auto listed = scripts().list();
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().name, "second");
}

// A vacation reply may come only from an address the account may send as: a literal :from
// that is not one is refused when the script is stored or checked.
TEST_F(VManageSieveInputTest, VacationFromMustBeAnAddressOfTheAccount) {
  struct DomainName {  // the main domain's name, as the server sets it at start
    // Swaps in the main domain for this test; the destructor puts back the saved name even when an
    // assertion returns early.
    std::string saved = std::exchange(ServerDomainName, "example.com");
    ~DomainName() { ServerDomainName = saved; }
  } domainName;
  // Gives the account one SendAs address, so the last CHECKSCRIPT is accepted.
  ASSERT_TRUE(open(kUser)->modifyOptions(
      [](VSettings& s) { s.addString("sales@example.com", VAccount::keySendAs); }));
  const auto literal = [](const std::string& from) {
    const std::string script =
        "require \"vacation\";\r\nvacation :from \"" + from + "\" \"Away.\";\r\n";
    return "{" + std::to_string(script.size()) + "+}\r\n" + script;
  };
  // The same refusal is expected from PUTSCRIPT and from CHECKSCRIPT, since both go through
  // checkScriptText.
  const std::string refused =
      "NO \"line 2: vacation :from \\\"Boss <postmaster@example.com>\\\" is not one address "
      "this account may send as (its own, or one of its SendAs addresses)\"\r\n";
  connect();
  run({
      {"AUTHENTICATE \"PLAIN\" \"" + std::string(kGoodPlain) + "\"", kLoggedIn},
      {"PUTSCRIPT \"away\" " + literal("Boss <postmaster@example.com>"), refused},
      {"CHECKSCRIPT " + literal("Boss <postmaster@example.com>"), refused},
      {"PUTSCRIPT \"away\" " + literal("Alice <ALICE@example.com>"), kOK},
      {"CHECKSCRIPT " + literal("Sales <sales@example.com>"), "OK \"script is valid\"\r\n"},
  });
  // Only "away" is stored: the refused PUTSCRIPT stored nothing, and CHECKSCRIPT never stores.
  const auto listed = scripts().list();
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
}

// Input that ends the session: it is told why, and nothing is stored.
TEST_F(VManageSieveInputTest, HostileInput) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::string lastLine;  // before the connection closes
  };
  // One byte over the pre-login literal limit, sent as a synchronising literal, so the session
  // ends before any of its bytes are sent.
  const std::string tooLargeBeforeLogin =
      "AUTHENTICATE \"PLAIN\" {" + std::to_string(VManageSieveInput::kLiteralMaxBeforeLogin + 1) +
      "}";
  const std::vector<Case> cases = {
      {"a literal too large before login",
       {{tooLargeBeforeLogin, "BYE \"literal too large\"\r\n"}},
       ""},
      {"a script literal too large",
       {{"AUTHENTICATE \"PLAIN\" \"" + std::string(kGoodPlain) + "\"", kLoggedIn},
        {"PUTSCRIPT \"big\" {999999999+}", "BYE \"literal too large\"\r\n"}},
       ""},
      {"garbage before login",
       {{"GET / HTTP/1.1", "NO \"arguments are strings or numbers\"\r\n"},
        {"Host: x", "NO \"arguments are separated by blanks\"\r\n"},
        {"\x16\x03\x01", "NO \"a command starts with its name\"\r\n"},
        {"USER alice", "NO \"arguments are strings or numbers\"\r\n"},
        {"HELP", "NO \"unknown command\"\r\n"}},
       "BYE \"too many bad commands\"\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    connect();
    run(c.steps);
    if (!c.lastLine.empty()) {
      EXPECT_EQ(nettest::ReceiveLine(client_), c.lastLine);
    }
    // The empty line shows that the server closed the connection after its last line.
    EXPECT_EQ(nettest::ReceiveLine(client_), "");  // closed
  }
  // value_or lets a missing script folder count as no scripts at all.
  EXPECT_FALSE(scripts().list().value_or(std::vector<VSieveScripts::Entry>{}).size());
}

// Before login a client is held to its module's limits: each command within PreLoginTimeOut
// however slowly its bytes come, the login within MaxPreLoginTime however busy it keeps the
// session (NOOP every few seconds kept a session for ever), and at most half of the channels
// for such sessions, freed by the login and taken again by UNAUTHENTICATE.
TEST_F(VManageSieveInputTest, ClientsThatDoNotLogInAreLimited) {
  VManageSieve module(0, [] { return std::make_unique<VManageSieveInput>(); });
  VStreamDispatch dispatcher(
      &module, [] { return std::make_unique<VManageSieveInput>(std::chrono::milliseconds(0)); });
  dispatcher.setMaxStreams(4);
  auto connectTo = [&] {
    auto [socket, server] = nettest::LoopbackPair();
    EXPECT_TRUE(socket && dispatcher.putJobSocket(std::move(server), kClientAddress));
    client_ = std::move(socket);
    return readReply();
  };
  const std::string kTooMany =
      "BYE \"too many connections that have not logged in, try later\"\r\n";
  const std::string kTimeOut = "BYE \"login time-out, closing connection\"\r\n";
  EXPECT_TRUE(connectTo().ends_with("OK \"Zelmora ManageSieve ready\"\r\n"));
  VSocket first = std::move(client_);
  EXPECT_TRUE(connectTo().ends_with("OK \"Zelmora ManageSieve ready\"\r\n"));
  VSocket second = std::move(client_);
  // With four streams and at most half for sessions not logged in, the third of these is turned
  // away and closed.
  EXPECT_EQ(connectTo(), kTooMany);
  EXPECT_EQ(nettest::ReceiveLine(client_), "");  // closed
  client_ = std::move(first);
  // The login frees the first session's pre-login channel, so the next connection fits.
  run({{"AUTHENTICATE \"PLAIN\" \"" + std::string(kGoodPlain) + "\"", kLoggedIn}});
  first = std::move(client_);
  EXPECT_TRUE(connectTo().ends_with("OK \"Zelmora ManageSieve ready\"\r\n"));
  // Not logged in again, the first session finds no place any more.
  std::swap(first, client_);
  // UNAUTHENTICATE needs a pre-login channel again, but both are taken, so the session gets
  // kTooMany and the empty step reads its close.
  run({{"UNAUTHENTICATE", kTooMany}, {"", ""}});
  client_ = std::move(second);
  run({{"LOGOUT", "OK \"Zelmora ManageSieve closing connection\"\r\n"}});
  client_ = std::move(first);
  run({{"LOGOUT", "OK \"Zelmora ManageSieve closing connection\"\r\n"}});
  // Waits for every session to end before the limits change, so none carries over into the
  // time-out cases.
  ASSERT_TRUE(nettest::WaitUntil([&] { return dispatcher.busyCount() == 0; }));

  // Tightens the pre-login limits so both cases below reach the time-out within their 100 rounds
  // of 50 ms.
  module.preLoginLimits()->apply({1, 1});
  struct Case {
    const char* name;
    std::string piece;  // sent every 50 ms
  };
  const Case cases[] = {{"a line dripped byte by byte", "N"}, {"busy with NOOPs", "NOOP\r\n"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    connectTo();
    std::string line;
    for (int round = 0; round < 100 && line != kTimeOut; ++round) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      // A failed send means the server has already closed the connection.
      if (!nettest::SendAll(client_, c.piece)) {
        break;
      }
      // Each NOOP line gets its own reply. Bytes dripped one at a time get none, so a zero-timeout
      // poll checks for the BYE without blocking.
      if (c.piece.ends_with("\n")) {
        line = nettest::ReceiveLine(client_);
      } else if (pollfd ready{client_.get(), POLLIN, 0}; poll(&ready, 1, 0) == 1) {
        line = nettest::ReceiveLine(client_);
      }
    }
    EXPECT_EQ(line, kTimeOut);
    EXPECT_EQ(nettest::ReceiveLine(client_), "");
  }
  dispatcher.close();
  module.close();
}

// With "RequireTLSForLogin" a client on a stranger's network is offered no SASL mechanism
// and refused until STARTTLS; what it sent in the clear behind STARTTLS is dropped, never run
// under TLS; under TLS it logs in.
TEST_F(VManageSieveInputTest, RequireTLSForLoginAndSTARTTLS) {
  VTempBase tls;
  // A self-signed certificate is loaded so that ServerReady holds and STARTTLS is offered.
  ASSERT_TRUE(VTLSContext::MakeSelfSignedCertificate("mail.example", tls.file("cert.pem"),
                                                     tls.file("key.pem"))
                  .ok());
  ASSERT_TRUE(VTLSContext::LoadFiles(tls.file("cert.pem"), tls.file("key.pem")).ok());
  VManageSieve sieve(0, [] { return std::make_unique<VManageSieveInput>(); });
  VSettings settings;
  settings.addBoolean(true, VAccessModule::keyRequireTLSForLogin);
  ASSERT_TRUE(sieve.setSettings(&settings));
  {
    VStreamDispatch dispatcher(&sieve, [] { return std::make_unique<VManageSieveInput>(); });
    dispatcher.setMaxStreams(2);
    auto [socket, server] = nettest::LoopbackPair();
    ASSERT_TRUE(
        dispatcher.putJobSocket(std::move(server), VIPAddress::FromIPv4(0xC0000209)));  // 192.0.2.9
    nettest::TLSLineClient client(std::move(socket));
    const std::string greeting = client.readUntil("OK");
    // While login needs TLS the SASL list is empty, and STARTTLS is offered because TLS is ready
    // and not yet active.
    EXPECT_NE(greeting.find("\"SASL\" \"\"\r\n"), std::string::npos) << greeting;
    EXPECT_NE(greeting.find("\"STARTTLS\"\r\n"), std::string::npos) << greeting;
    const std::string login = "AUTHENTICATE \"PLAIN\" \"" + std::string(kGoodPlain) + "\"";
    EXPECT_EQ(client.command(login),
              "NO (ENCRYPT-NEEDED) \"login needs TLS: use STARTTLS first\"\r\n");
    // The login goes out in the same write as STARTTLS, so it arrives in the clear before the
    // handshake; startTLS must drop it.
    ASSERT_TRUE(client.send("STARTTLS\r\n" + login + "\r\n"));
    EXPECT_EQ(client.readLine(), "OK \"begin TLS negotiation now\"\r\n");
    ASSERT_TRUE(client.startTLS());
    // After the handshake the capabilities come again, ended by OK "completed" from
    // startTLSCommand.
    const std::string again = client.readUntil("OK");
    EXPECT_NE(again.find("\"SASL\" \"PLAIN\"\r\n"), std::string::npos) << again;
    EXPECT_EQ(again.find("STARTTLS"), std::string::npos) << again;
    EXPECT_TRUE(again.ends_with("OK \"completed\"\r\n")) << again;
    // The first answer under TLS is this NOOP's: the login sent in the clear was dropped.
    EXPECT_EQ(client.command("NOOP"), "OK \"Done\"\r\n");
    EXPECT_EQ(client.command("STARTTLS"), "NO \"TLS is already active\"\r\n");
    // Under TLS the same PLAIN login is accepted.
    EXPECT_EQ(client.command(login), kLoggedIn);
    // The dispatcher is closed inside this scope, before the module and the TLS context are closed
    // below.
    dispatcher.close();
  }
  sieve.close();
  VTLSContext::Close();
}

}  // namespace
