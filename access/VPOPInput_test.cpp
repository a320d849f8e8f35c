/*
 * Tests of the POP3 session, driven as a client over a loopback connection set up by the poptest
 * fixture. Each test stores messages, connects or logs in, and compares every server reply byte
 * for byte, mostly through RunConversation and the fixed reply texts defined below. After a
 * session the tests check the stored flags, the captured log or the temporary relay trust. They
 * cover login and its refusals, the transaction commands, pipelining, deletion on QUIT and the
 * limits on clients that never log in.
 */
#include "access/VPOPInput.h"

#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "access/VPOP.h"
#include "access/VPOPTestSupport.h"
#include "accounts/VMD5.h"
#include "crypto/VDigest.h"

namespace {

using poptest::kPassword;
using poptest::kUser;
using poptest::VPOPClient;

// One step of a conversation: what the client sends and the exact reply.
struct Step {
  std::string command;
  std::string reply;
  // When set, the reply is read through its terminating "." line, so all of a LIST, UIDL, CAPA,
  // RETR or TOP answer is compared.
  bool multiline = false;
};

// Steps run in order on one connection, and a mismatch does not stop the rest. The failure message
// names the command, so a wrong reply can be found in a long list.
void RunConversation(VPOPClient& client, const std::vector<Step>& steps) {
  for (const Step& step : steps) {
    EXPECT_EQ(client.command(step.command, step.multiline), step.reply) << "C: " << step.command;
  }
}

const std::string kClosed = "+OK Zelmora POP3 Server connection closed\r\n";
const std::string kInvalid = "-ERR Invalid command; use HELP\r\n";
const std::string kNoSuch = "-ERR no such message\r\n";
const std::string kSendPass = "+OK please send the PASS\r\n";
// Every refused login, whatever the reason.
const std::string kRefused = "-ERR [AUTH] authentication failed\r\n";
// The same capability list is expected before USER and after it, and in the transaction state.
const std::string kCapa =
    "+OK Capability list follows\r\nUSER\r\nSASL "
    "PLAIN\r\nTOP\r\nUIDL\r\nRESP-CODES\r\nPIPELINING\r\n.\r\n";

TEST(VPOPInputTest, DigestKeyAndUniqueIDs) {
  // The example of RFC 1939: the key of the greeting and the digest a client computes.
  const std::string key = VPOPInput::FormDigestKey(1896, 697170952, "dbc.mtview.ca.us");
  // The greeting key has the form "<a.b@host>", built from the two numbers and the host name given
  // here.
  EXPECT_EQ(key, "<1896.697170952@dbc.mtview.ca.us>");
  EXPECT_EQ(APOPDigest(key, "tanstaaf"), "c4c9334bac560ecc979e58001b3e22fb");
  // A unique ID joins the UID validity and the UID with a ".". The same UID under another validity
  // therefore gives another ID.
  EXPECT_EQ(VPOPInput::UniqueID(222222, 7), "222222.7");
  EXPECT_NE(VPOPInput::UniqueID(222222, 7), VPOPInput::UniqueID(222223, 7));
}

class VPOPSessionTest : public poptest::VPOPTest {};

// The greeting must end in the digest key in angle brackets. The APOP tests below take that key
// from greeting_ to compute their digests.
TEST_F(VPOPSessionTest, GreetingCarriesTheDigestKey) {
  auto client = connect();
  ASSERT_TRUE(client);
  EXPECT_TRUE(std::regex_match(
      greeting_, std::regex(R"(\+OK Zelmora POP3 Server 1\.0b5 ready <\d+\.\d+@[^>]+>\r\n)")))
      << greeting_;
  EXPECT_EQ(client->command("QUIT"), kClosed);
}

TEST_F(VPOPSessionTest, AuthorizationStateCommands) {
  auto client = connect();
  ASSERT_TRUE(client);
  // Commands of another state get kInvalid, and so do an empty line and "USERX". Lower-case
  // commands are accepted. USER is accepted for any name. The password is everything after "PASS
  // ", so a trailing blank makes "open sesame " wrong. Every refusal, APOP included, returns to
  // the state before USER, which is why the PASS that follows is invalid.
  RunConversation(*client, {
                               {"HELP", "+OK Valid commands: USER, APOP, QUIT, HELP\r\n"},
                               {"CAPA", kCapa, true},
                               {"PASS open sesame", kInvalid},
                               {"STAT", kInvalid},
                               {"", kInvalid},
                               {"USERX alice", kInvalid},
                               {"user alice", "+OK please send the PASS\r\n"},
                               {"help", "+OK Valid commands: PASS, QUIT, HELP\r\n"},
                               {"CAPA", kCapa, true},
                               {"PASS wrong", kRefused},
                               // The refusal went back to the first state.
                               {"PASS open sesame", kInvalid},
                               {"USER alice", "+OK please send the PASS\r\n"},
                               {"NOOP", kInvalid},
                               {"PASS open sesame", kInvalid},
                               {"USER nobody", "+OK please send the PASS\r\n"},
                               {"PASS open sesame", kRefused},
                               {"USER alice", "+OK please send the PASS\r\n"},
                               {"PASS open sesame ", kRefused},
                               {"USER alice", "+OK please send the PASS\r\n"},
                               {"PASS " + std::string(120, 'x'), kRefused},
                               {"APOP alice 0123456789abcdef0123456789abcdef", kRefused},
                               {"USER alice", "+OK please send the PASS\r\n"},
                               {"QUIT", kClosed},
                           });
  // QUIT must also end the server side of the session, not just answer.
  EXPECT_TRUE(sessionsEnded());
}

// USER never looks the name up, and every refusal has the same text: a client cannot tell
// an unknown account from a wrong password. Only the log says why.
TEST_F(VPOPSessionTest, EveryRefusedLoginAnswersAlikeAndTheLogKeepsTheReason) {
  ASSERT_TRUE(VDomain::CreateDomain("second.test").ok());
  ASSERT_TRUE(VDomain::MainDomain()->createAccount("carol", VAccount::FolderAccountExtension).ok());
  {
    VAccountHandle carol = open("carol");
    // Carol has the right password but login disabled. The case below expects this to be logged as
    // "incorrect password", the same as a wrong password.
    ASSERT_TRUE(carol->modifyOptions([](VSettings& settings) {
      settings.addString("YES", VAccount::keyUseAppPassword);
      settings.addString(kPassword, VAccount::keyPassword);
      settings.addString("NO", VAccount::keyLoginEnabled);
    }));
  }
  struct Case {
    const char* name;
    std::string user;  // for USER/PASS; empty: the APOP line below
    std::string pass;
    std::string apop;
    std::string reason;  // logged
  };
  // The wrong, over-long and disabled cases all log "incorrect password", and both kinds of
  // unknown account log "unknown user account". The client gets kRefused in every case.
  const Case cases[] = {
      {"unknown account", "nobody", kPassword, "", "unknown user account"},
      {"illegal name", "../alice", kPassword, "", "illegal name for an account"},
      {"unknown domain", "alice@nowhere.test", kPassword, "", "unknown secondary domain name"},
      {"unknown account of a domain", "bob@second.test", kPassword, "", "unknown user account"},
      {"wrong password", kUser, "open sesame!", "", "incorrect password"},
      {"over-long password", kUser, std::string(120, 'x'), "", "incorrect password"},
      {"login disabled", "carol", kPassword, "", "incorrect password"},
      {"APOP of an unknown account", "", "", "APOP nobody 0123456789abcdef0123456789abcdef",
       "unknown user account"},
      {"APOP with a wrong digest", "", "", "APOP alice 0123456789abcdef0123456789abcdef",
       "incorrect password"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The log is cleared for each case, so only this connection's refusal line is checked.
    log_.clear();
    auto client = connect();
    ASSERT_TRUE(client);
    if (c.apop.empty()) {
      EXPECT_EQ(client->command("USER " + c.user), kSendPass);
      EXPECT_EQ(client->command("PASS " + c.pass), kRefused);
    } else {
      EXPECT_EQ(client->command(c.apop), kRefused);
    }
    // Back to the first state, with nothing open: the next command is not taken as logged in.
    EXPECT_EQ(client->command("STAT"), kInvalid);
    EXPECT_EQ(client->command("QUIT"), kClosed);
    client.reset();
    ASSERT_TRUE(sessionsEnded());
    // If several refusal lines were logged, the last one decides. Its second argument must be
    // exactly the expected reason.
    bool logged = false;
    for (const VCapturingLog::Line& line : log_.lines()) {
      if (line.format == "login of '%s' refused: %s") {
        logged = line.texts.size() == 2 && line.texts[1] == c.reason;
      }
    }
    EXPECT_TRUE(logged);
    // The password must not appear in the log in any case.
    EXPECT_FALSE(log_.mentions(kPassword));
  }
}

TEST_F(VPOPSessionTest, RefusalsAreAnsweredAfterTheSameDelay) {
  constexpr std::chrono::milliseconds kDelay{250};
  // A fixed 250 ms delay makes each refusal measurable. Timing starts when PASS is sent, because
  // USER answers at once.
  VLoginFailure::SetDelay(kDelay);
  auto client = connect();
  ASSERT_TRUE(client);
  // An unknown account is refused at once by the account layer, a wrong password only after
  // the password check: both wait out the delay.
  for (const char* user : {"nobody", "../x", kUser}) {
    EXPECT_EQ(client->command(std::string("USER ") + user), kSendPass);
    const auto sent = std::chrono::steady_clock::now();
    EXPECT_EQ(client->command("PASS wrong"), kRefused) << user;
    // The reply may take longer than the delay but never less, whichever layer refused the login.
    EXPECT_GE(std::chrono::steady_clock::now() - sent, kDelay) << user;
  }
  EXPECT_EQ(client->command("QUIT"), kClosed);
}

TEST_F(VPOPSessionTest, PasswordWithBlanksLogsInAndIsNeverLogged) {
  store({"Subject: a\r\n\r\nbody\r\n"});
  auto client = connect();
  ASSERT_TRUE(client);
  // The whole "open sesame", blank included, is the password here. A successful login answers with
  // the message count.
  RunConversation(*client, {
                               {"USER alice", "+OK please send the PASS\r\n"},
                               {"PASS open sesame", "+OK 1 messages in queue\r\n"},
                               {"QUIT", kClosed},
                           });
  EXPECT_TRUE(sessionsEnded());
  EXPECT_TRUE(log_.hasFormat("user '%s' connected"));
  // The login is logged by user name only, and no part of the password appears.
  EXPECT_FALSE(log_.mentions("sesame"));
}

// AUTH PLAIN (RFC 5034): what clients that find SASL use instead of APOP, which only some
// accounts allow; the credentials are never logged.
TEST_F(VPOPSessionTest, AuthPlainWithAndWithoutAnInitialResponse) {
  store({"Subject: a\r\n\r\nbody\r\n"});
  // Builds the PLAIN response: authorization id, NUL, user name, NUL, password, all
  // base64-encoded.
  const auto plain = [](std::string_view authorization, std::string_view user,
                        std::string_view password) {
    return Base64Encode(std::string(authorization) + '\0' + std::string(user) + '\0' +
                        std::string(password));
  };
  // Three connections are tested. The first sends an initial response. The second gets an empty "+
  // " challenge and answers it. The third cancels with "*" and then tries refused and malformed
  // responses: a wrong password, an authorization id other than the user, text that is not base64
  // and a response without NULs. It also tries an unsupported mechanism. The final STAT shows none
  // of these logged it in.
  struct Case {
    std::vector<Step> steps;
  } cases[] = {
      {{{"AUTH PLAIN " + plain("", "alice", kPassword), "+OK 1 messages in queue\r\n"}}},
      {{{"AUTH PLAIN", "+ \r\n"},
        {plain("alice", "alice", kPassword), "+OK 1 messages in queue\r\n"}}},
      {{{"AUTH PLAIN", "+ \r\n"},
        {"*", "-ERR authentication cancelled\r\n"},
        {"AUTH PLAIN " + plain("", "alice", "wrong"), kRefused},
        {"AUTH PLAIN " + plain("bob", "alice", kPassword), kRefused},
        {"AUTH PLAIN not-base64!", "-ERR malformed authentication response\r\n"},
        {"AUTH PLAIN " + Base64Encode("alice"), "-ERR malformed authentication response\r\n"},
        {"AUTH CRAM-MD5", "-ERR unsupported authentication mechanism\r\n"},
        {"AUTH PLAIN =", "-ERR malformed authentication response\r\n"},
        {"STAT", kInvalid}}},
  };
  for (const Case& c : cases) {
    auto client = connect();
    ASSERT_TRUE(client);
    RunConversation(*client, c.steps);
    EXPECT_EQ(client->command("QUIT"), kClosed);
  }
  // Neither the password nor the encoded response that carries it may reach the log.
  EXPECT_FALSE(log_.mentions(kPassword));
  EXPECT_FALSE(log_.mentions(plain("", "alice", kPassword)));
}

// The key names MailHostName, and the login checks against the key the greeting gave, even
// when the name changed in between.
TEST_F(VPOPSessionTest, APOPWithTheGreetingKey) {
  const std::string text = "Subject: a\r\n\r\nbody\r\n";
  store({text});
  // The host name is set before connecting, so the key in the greeting names pop.example.com.
  ASSERT_TRUE(SetMailHostName("pop.example.com"));
  auto client = connect();
  ASSERT_TRUE(client);
  std::smatch key;
  ASSERT_TRUE(std::regex_search(greeting_, key, std::regex("<[^>]+@pop\\.example\\.com>")))
      << greeting_;
  // The name changes after the greeting, yet the digest computed from the greeting's key must
  // still log in.
  ASSERT_TRUE(SetMailHostName("other.example.com"));
  RunConversation(*client, {
                               {"APOP alice " + APOPDigest(key.str(), kPassword),
                                "+OK 1 messages in queue\r\n"},
                               {"STAT", "+OK 1 " + std::to_string(text.size()) + "\r\n"},
                               {"QUIT", kClosed},
                           });
}

TEST_F(VPOPSessionTest, AccountSwitchesDecideWhichLoginsWork) {
  struct Case {
    const char* key;
    const char* value;
    bool passWorks;
    bool apopWorks;
  };
  // Each case sets one switch and states whether USER/PASS and APOP are each expected to succeed
  // with the right password.
  const Case cases[] = {
      {VAccount::keyRequireAPOP, "YES", false, true},
      {VAccount::keyRequireAPOP, "NO", true, true},
      {VAccount::keyLoginEnabled, "NO", false, false},
      // Last: without AllowAPOP the password is stored as a hash, and APOP fails.
      {VAccount::keyAllowAPOP, "NO", true, false},
  };
  for (const Case& c : cases) {
    // Both switches are reset before each case, so only the case's own switch differs from the
    // defaults.
    setOption(VAccount::keyRequireAPOP, "NO");
    setOption(VAccount::keyLoginEnabled, "YES");
    setOption(c.key, c.value);
    auto client = connect();
    ASSERT_TRUE(client);
    std::smatch key;
    ASSERT_TRUE(std::regex_search(greeting_, key, std::regex("<[^>]+>")));
    // The key of this first connection is kept to check below that it is refused on a later
    // connection.
    const std::string greetingKey = key.str();
    client->command("USER alice");
    // Only whether the reply starts with "+OK" is checked, since the message count is not of
    // interest here.
    EXPECT_EQ(client->command("PASS open sesame").starts_with("+OK"), c.passWorks)
        << c.key << "=" << c.value;
    client->command("QUIT");
    client = connect();
    ASSERT_TRUE(std::regex_search(greeting_, key, std::regex("<[^>]+>")));
    EXPECT_EQ(client->command("APOP alice " + APOPDigest(key.str(), kPassword)).starts_with("+OK"),
              c.apopWorks)
        << c.key << "=" << c.value;
    // A digest made for another connection's key never works.
    client->command("QUIT");
    client = connect();
    // The right password, digested with an earlier greeting's key, gets the ordinary refusal.
    EXPECT_EQ(client->command("APOP alice " + APOPDigest(greetingKey, kPassword)), kRefused);
    client->command("QUIT");
  }
}

TEST_F(VPOPSessionTest, TransactionStateCommands) {
  const std::string m1 = "Subject: one\r\n\r\nfirst body\r\n";
  const std::string m2 = "Subject: two\r\nX-A: b\r\n\r\nline a\r\n.dot line\r\nline c\r\n";
  // The mailbox completes a last line without its line end when it stores the text.
  const std::vector<std::int32_t> uids = store({m1, m2, "Subject: three\r\n\r\nno line end"});
  // This is the text as the mailbox stores it, with the line end it added. LIST, STAT and RETR
  // report this form.
  const std::string m3 = "Subject: three\r\n\r\nno line end\r\n";
  const std::string v = std::to_string(uidValidity());
  const auto size = [](const std::string& m) { return std::to_string(m.size()); };
  // The expected UIDL value for message n is "validity.uid", using the UIDs that store returned.
  const auto uid = [&](int n) { return v + "." + std::to_string(uids[n - 1]); };
  const std::string allSizes = std::to_string(m1.size() + m2.size() + m3.size());

  auto client = login();
  ASSERT_TRUE(client);
  // LAST stays 0 after TOP and becomes 3 after RETR 2 and RETR 3. The dotted body line is sent
  // stuffed as "..dot line". TOP refuses a negative or missing line count. After DELE 1, message 1
  // is "no such message" everywhere, and the listings keep numbers 2 and 3. RSET brings back the
  // full STAT. SLOCK and SUNLOCK are accepted in any order. USER is invalid once logged in.
  RunConversation(
      *client,
      {
          {"HELP",
           "+OK Valid commands: QUIT, NOOP, STAT, LIST, UIDL, DELE, RSET, RETR, TOP, LAST, "
           "HELP\r\n"},
          {"CAPA", kCapa, true},
          {"NOOP", "+OK cool\r\n"},
          {"STAT", "+OK 3 " + allSizes + "\r\n"},
          {"LIST",
           "+OK 3 messages\r\n1 " + size(m1) + "\r\n2 " + size(m2) + "\r\n3 " + size(m3) +
               "\r\n.\r\n",
           true},
          {"LIST 2", "+OK 2 " + size(m2) + "\r\n"},
          {"LIST 4", kNoSuch},
          {"LIST x", kNoSuch},
          {"UIDL",
           "+OK 3 messages\r\n1 " + uid(1) + "\r\n2 " + uid(2) + "\r\n3 " + uid(3) + "\r\n.\r\n",
           true},
          {"UIDL 3", "+OK 3 " + uid(3) + "\r\n"},
          {"RETR", kNoSuch},
          {"RETR 0", kNoSuch},
          {"RETR 4", kNoSuch},
          {"LAST", "+OK 0 is last seen\r\n"},
          {"TOP 2 0", "+OK message follows\r\nSubject: two\r\nX-A: b\r\n\r\n.\r\n", true},
          {"TOP 2 2",
           "+OK message follows\r\nSubject: two\r\nX-A: b\r\n\r\nline a\r\n..dot line\r\n.\r\n",
           true},
          {"TOP 2 -1", "-ERR incorrect number of lines\r\n"},
          {"TOP 2", "-ERR incorrect number of lines\r\n"},
          {"TOP 9 1", kNoSuch},
          {"LAST", "+OK 0 is last seen\r\n"},
          {"RETR 2",
           "+OK message follows\r\nSubject: two\r\nX-A: b\r\n\r\nline a\r\n..dot line\r\nline "
           "c\r\n.\r\n",
           true},
          {"RETR 3", "+OK message follows\r\nSubject: three\r\n\r\nno line end\r\n.\r\n", true},
          {"LAST", "+OK 3 is last seen\r\n"},
          {"DELE 1", "+OK marked deleted\r\n"},
          {"DELE 1", kNoSuch},
          {"RETR 1", kNoSuch},
          {"LIST 1", kNoSuch},
          {"STAT", "+OK 2 " + std::to_string(m2.size() + m3.size()) + "\r\n"},
          {"LIST", "+OK 2 messages\r\n2 " + size(m2) + "\r\n3 " + size(m3) + "\r\n.\r\n", true},
          {"UIDL", "+OK 2 messages\r\n2 " + uid(2) + "\r\n3 " + uid(3) + "\r\n.\r\n", true},
          {"RSET", "+OK markers cleared\r\n"},
          {"STAT", "+OK 3 " + allSizes + "\r\n"},
          {"SLOCK", "+OK\r\n"},
          {"SUNLOCK", "+OK\r\n"},
          {"SUNLOCK", "+OK\r\n"},
          {"USER alice", kInvalid},
          {"XTND", kInvalid},
          {"QUIT", kClosed},
      });
  EXPECT_TRUE(sessionsEnded());
  // RETR marked its messages seen, TOP did not; RSET left everything in place.
  EXPECT_EQ(storedFlags(), (std::vector<messageFlags>{0, kSeen, kSeen}));
}

TEST_F(VPOPSessionTest, PipelinedAndSplitCommandsAreAnsweredInOrder) {
  const std::string text = "Subject: p\r\n\r\n.x\r\n";
  store({text});
  // A whole session is sent in advance of any reply, including a RETR whose body line needs
  // dot-stuffing.
  const std::string commands =
      "USER alice\r\nPASS open sesame\r\nSTAT\r\nRETR 1\r\nNOOP\r\nQUIT\r\n";
  // The expected output is every reply in order, ending with the QUIT reply.
  const std::string replies = "+OK please send the PASS\r\n+OK 1 messages in queue\r\n+OK 1 " +
                              std::to_string(text.size()) +
                              "\r\n+OK message follows\r\nSubject: p\r\n\r\n..x\r\n.\r\n+OK "
                              "cool\r\n" +
                              kClosed;
  // All at once, in two pieces split at every offset, and one byte at a time.
  std::vector<std::vector<std::string>> deliveries = {{commands}};
  // Every split point from the first byte to the last is tried, so each command boundary and each
  // CRLF gets split once.
  for (std::size_t split = 1; split < commands.size(); ++split) {
    deliveries.push_back({commands.substr(0, split), commands.substr(split)});
  }
  std::vector<std::string> bytes;
  for (const char c : commands) {
    bytes.emplace_back(1, c);
  }
  deliveries.push_back(bytes);
  for (const std::vector<std::string>& pieces : deliveries) {
    auto client = connect();
    ASSERT_TRUE(client);
    for (const std::string& piece : pieces) {
      ASSERT_TRUE(nettest::SendAll(client->socket(), piece));
    }
    // ReceiveAll collects until the server closes after QUIT, so replies missing, extra or out of
    // order all show up.
    EXPECT_EQ(nettest::ReceiveAll(client->socket()), replies)
        << "first piece: " << pieces.front().size() << " bytes of " << pieces.size();
  }
}

TEST_F(VPOPSessionTest, QuitRemovesMarkedMessagesAndRsetOrDroppedConnectionKeepsThem) {
  struct Case {
    const char* name;
    std::vector<std::string> commands;
    bool quit;
    std::size_t left;
  };
  // The "left" field is how many of the three stored messages must remain once the session has
  // ended.
  const Case cases[] = {
      {"DELE then QUIT", {"DELE 1", "DELE 3"}, true, 1},
      {"DELE, RSET, QUIT", {"DELE 1", "RSET"}, true, 3},
      {"DELE then the connection drops", {"DELE 1", "DELE 2"}, false, 3},
      {"QUIT without DELE", {}, true, 3},
  };
  for (const Case& c : cases) {
    // Each case starts from three fresh messages, because the clean-up below empties the INBOX.
    store({"Subject: 1\r\n\r\na\r\n", "Subject: 2\r\n\r\nb\r\n", "Subject: 3\r\n\r\nc\r\n"});
    auto client = login();
    ASSERT_TRUE(client);
    for (const std::string& command : c.commands) {
      EXPECT_TRUE(client->command(command).starts_with("+OK")) << c.name << ": " << command;
    }
    if (c.quit) {
      EXPECT_EQ(client->command("QUIT"), kClosed) << c.name;
    }
    // Dropping the client without QUIT is the case where the marks must be discarded.
    client.reset();
    EXPECT_TRUE(sessionsEnded()) << c.name;
    EXPECT_EQ(storedFlags().size(), c.left) << c.name;
    // Empty the INBOX for the next case.
    auto cleaner = login();
    // The messages left are renumbered from 1 in the new session, so deleting 1 to left removes
    // them all.
    for (std::size_t n = 1; n <= c.left; ++n) {
      cleaner->command("DELE " + std::to_string(n));
    }
    cleaner->command("QUIT");
    cleaner.reset();
    ASSERT_TRUE(sessionsEnded());
    ASSERT_TRUE(storedFlags().empty()) << c.name;
  }
}

TEST_F(VPOPSessionTest, MessagesOfOtherSessionsKeepTheirNumbers) {
  const std::string m2 = "Subject: two\r\n\r\nsecond\r\n";
  store({"Subject: one\r\n\r\nfirst\r\n", m2});
  auto client = login();
  ASSERT_TRUE(client);
  // Another session removes message 1 and new mail arrives.
  {
    // A second view marks and removes message 1 while the first session stays logged in.
    VMailboxHandle inbox = openInbox();
    mailboxView* view = inbox->createView(true);
    ASSERT_NE(view, nullptr);
    view->seenMessages[0].flags |= kMarkedDeleted;
    ASSERT_TRUE(inbox->deleteMarkedMessages(*view).ok());
    inbox->releaseView(view);
  }
  // This message arrives after the session's view was made, so the session must not see it.
  store({"Subject: late\r\n\r\nnew\r\n"});
  // STAT still counts 2 but sizes only m2. LIST 1 shows size 0, RETR and TOP of 1 report the
  // removal, and the late message is not number 3. DELE 1 is still accepted.
  RunConversation(*client, {
                               {"STAT", "+OK 2 " + std::to_string(m2.size()) + "\r\n"},
                               {"LIST 1", "+OK 1 0\r\n"},
                               {"RETR 1", "-ERR message has been deleted\r\n"},
                               {"TOP 1 0", "-ERR message has been deleted\r\n"},
                               {"RETR 3", kNoSuch},
                               {"DELE 1", "+OK marked deleted\r\n"},
                               {"QUIT", kClosed},
                           });
  EXPECT_TRUE(sessionsEnded());
  // The late message and m2 remain. Marking the removed message again at QUIT removes nothing
  // more.
  EXPECT_EQ(storedFlags().size(), 2u);
}

TEST_F(VPOPSessionTest, RelayTrustFollowsLoginsOnly) {
  store({"Subject: a\r\n\r\nbody\r\n"});
  // The address must start with no trust, so that what follows is caused by the sessions alone.
  ASSERT_FALSE(VIPLists::isTempClient(poptest::kClientAddress));

  // A connection that never logs in gives nothing, neither while it lasts nor after.
  auto stranger = connect();
  ASSERT_TRUE(stranger);
  stranger->command("USER alice");
  stranger->command("PASS wrong");
  // A refused login grants no trust.
  EXPECT_FALSE(VIPLists::isTempClient(poptest::kClientAddress));
  stranger->command("QUIT");
  stranger.reset();
  ASSERT_TRUE(sessionsEnded());
  EXPECT_FALSE(VIPLists::isTempClient(poptest::kClientAddress));

  // During a session and for a short while after it.
  auto client = login();
  ASSERT_TRUE(client);
  EXPECT_TRUE(VIPLists::isTempClient(poptest::kClientAddress));
  // A stranger from the same address ending its connection does not end that trust.
  stranger = connect();
  stranger->command("QUIT");
  stranger.reset();
  // The test waits until the stranger's session is gone and only the logged-in one is busy, so the
  // stranger's ending has been processed.
  ASSERT_TRUE(nettest::WaitUntil([this] { return dispatcher_.busyCount() == 1; }));
  // With the fake clock an hour later, the still-open session keeps its trust.
  poptest::FakeNow() += 3600;
  EXPECT_TRUE(VIPLists::isTempClient(poptest::kClientAddress));
  client->command("QUIT");
  client.reset();
  ASSERT_TRUE(sessionsEnded());
  // The trust outlasts the session's end at first.
  EXPECT_TRUE(VIPLists::isTempClient(poptest::kClientAddress));
  // Once kTempClientSeconds have passed after the session ended, the trust is gone.
  poptest::FakeNow() += VIPLists::kTempClientSeconds + 1;
  EXPECT_FALSE(VIPLists::isTempClient(poptest::kClientAddress));
}

// Before login a client is held to its module's limits: its place among at most half of the
// channels, freed by the login, and the login within MaxPreLoginTime however busy it keeps
// the session (CAPA every few seconds kept a session for ever).
TEST_F(VPOPSessionTest, ClientsThatDoNotLogInAreLimited) {
  // A module and dispatcher of the test's own are used, so their limits can be set without
  // affecting the fixture.
  VPOP module(0, [] { return std::make_unique<VPOPInput>(); });
  VStreamDispatch dispatcher(&module, [] { return std::make_unique<VPOPInput>(); });
  // With four streams at most two clients may wait before login, so the third greeting is the
  // refusal.
  dispatcher.setMaxStreams(4);
  auto connectTo = [&](std::string& greeting) {
    auto [client, server] = nettest::LoopbackPair();
    EXPECT_TRUE(client && dispatcher.putJobSocket(std::move(server), poptest::kClientAddress));
    auto session = std::make_unique<VPOPClient>(std::move(client));
    greeting = session->readLine();
    return session;
  };
  std::string greeting;
  auto first = connectTo(greeting);
  EXPECT_TRUE(greeting.starts_with("+OK ")) << greeting;
  auto second = connectTo(greeting);
  EXPECT_TRUE(greeting.starts_with("+OK ")) << greeting;
  auto third = connectTo(greeting);
  EXPECT_EQ(greeting,
            "-ERR [SYS/TEMP] too many connections that have not logged in, try later\r\n");
  // The refused connection is closed right after its greeting.
  EXPECT_EQ(third->readLine(), "");  // closed
  EXPECT_EQ(first->command(std::string("USER ") + kUser), kSendPass);
  // A successful login frees a pre-login place, so the fourth connection is greeted normally.
  EXPECT_TRUE(first->command(std::string("PASS ") + kPassword).starts_with("+OK "));
  auto fourth = connectTo(greeting);
  EXPECT_TRUE(greeting.starts_with("+OK ")) << greeting;
  for (VPOPClient* client : {first.get(), second.get(), fourth.get()}) {
    EXPECT_EQ(client->command("QUIT"), kClosed);
  }
  // All sessions must be gone before the limits change for the second part.
  ASSERT_TRUE(nettest::WaitUntil([&] { return dispatcher.busyCount() == 0; }));

  module.preLoginLimits()->apply({1, 1});
  auto busy = connectTo(greeting);
  std::string reply = "+OK";
  // CAPA every 50 ms keeps the session busy for up to about five seconds. The loop stops at the
  // first reply that is not "+OK".
  for (int round = 0; round < 100 && reply.starts_with("+OK"); ++round) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    reply = busy->command("CAPA", true);
  }
  EXPECT_EQ(reply, "-ERR login time-out, closing connection\r\n");
  // After the time-out reply the server closes the connection.
  EXPECT_EQ(busy->readLine(), "");
  dispatcher.close();
  module.close();
}

}  // namespace
