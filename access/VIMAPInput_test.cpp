// The IMAP session before and at login: the not-authenticated state, ID, NAMESPACE and
// ENABLE, LOGIN and AUTHENTICATE PLAIN, and the limits on command lines and literals. The
// mailbox commands of the authenticated state are in VIMAPInput_Mailboxes_test.cpp, those of
// the selected state in VIMAPInput_Selected_test.cpp.

#include "access/VIMAPInput.h"

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "access/VIMAPTestSupport.h"
#include "smtp/VSMTPInput.h"

namespace {

using namespace imaptest;

const std::string kRefused = "TAG NO [AUTHENTICATIONFAILED] authentication failed\r\n";
const std::string kCapabilities = std::string(VIMAPInput::tCapabilities) + " " +
                                  VIMAPInput::tExtensionCapabilities +
                                  VIMAPInput::tSyncCapabilities;

TEST_F(VIMAPInputTest, NotAuthenticatedState) {
  auto client = connect();
  ASSERT_TRUE(client);
  EXPECT_EQ(greeting_, "* OK Zelmora IMAP Server 1.0b5 at example.com ready\r\n");
  RunConversation(
      *client,
      {
          {"CAPABILITY", "* CAPABILITY " + kCapabilities + " AUTH=PLAIN\r\nTAG OK completed\r\n"},
          {"NOOP", "TAG OK completed\r\n"},
          {"FROB", "TAG BAD unknown command\r\n"},
          {"LOGIN alice", "TAG BAD syntax error\r\n"},
          {"LOGIN alice wrong", kRefused},
          {"LOGIN nobody \"open sesame\"", kRefused},
          {"AUTHENTICATE CRAM-MD5", "TAG NO unsupported mechanism\r\n"},
          {"SELECT INBOX", "TAG BAD not logged in\r\n"},
          {"LIST \"\" *", "TAG BAD not logged in\r\n"},
          {"CREATE box", "TAG BAD not logged in\r\n"},
          {"APPEND INBOX {1+}\r\nx", "TAG BAD not logged in\r\n"},
          {"UID FETCH 1 FLAGS", "TAG BAD no mailbox selected\r\n"},
          {"CHECK", "TAG BAD no mailbox selected\r\n"},
          // Quoted string, then a LITERAL+ literal for the password.
          {"LOGIN \"alice\" {11+}\r\nopen sesame", "TAG OK completed\r\n"},
          {"LOGIN alice x", "TAG BAD you have already logged in\r\n"},
          {"AUTHENTICATE PLAIN", "TAG BAD you have already logged in\r\n"},
          {"LOGOUT", "* BYE Zelmora IMAP closing connection\r\nTAG OK completed\r\n"},
      });
  EXPECT_EQ(client->readLine(), "");  // closed
  auto other = connect();
  // A bad tag is answered untagged, so read just that line rather than wait for a tagged one.
  ASSERT_TRUE(other->send("a*b NOOP\r\n"));
  EXPECT_EQ(other->readLine(), "* BAD bad command tag a*b\r\n");
  // The reply names a bad tag only up to a control character or a "{", so a literal in it
  // can neither put lines of the client's into the replies nor look like one of the server's.
  ASSERT_TRUE(other->send("*x{3+}\r\na\nb NOOP\r\n"));
  EXPECT_EQ(other->readLine(), "* BAD bad command tag *x\r\n");
  EXPECT_EQ(other->command("n", "NOOP"), "n OK completed\r\n");
  // A synchronizing literal waits for the continuation request.
  EXPECT_EQ(other->command("s", "LOGIN {5}"), "+ Send the additional command text\r\n");
  EXPECT_EQ(other->command("alice", "{11}"), "+ Send the additional command text\r\n");
  other->send("open sesame\r\n");
  EXPECT_EQ(other->readUntilTagged("s"), "s OK completed\r\n");
}

TEST_F(VIMAPInputTest, GreetingNamesMailHostName) {
  ASSERT_TRUE(SetMailHostName("imap.example.com"));
  auto client = connect();
  ASSERT_TRUE(client);
  EXPECT_EQ(greeting_, "* OK Zelmora IMAP Server 1.0b5 at imap.example.com ready\r\n");
  // The longest host name is not cut.
  const std::string label(63, 'l');
  const std::string longest = label + "." + label + "." + label + "." + std::string(62, 'm');
  ASSERT_TRUE(SetMailHostName(longest));
  auto other = connect();
  ASSERT_TRUE(other);
  EXPECT_EQ(greeting_, "* OK Zelmora IMAP Server 1.0b5 at " + longest + " ready\r\n");
}

// ID (RFC 2971), NAMESPACE (RFC 2342), ENABLE (RFC 5161) and AUTHENTICATE PLAIN with and
// without an initial response (RFC 4959, RFC 4616), with the RFCs' examples.
TEST_F(VIMAPInputTest, IdNamespaceEnableAndAuthenticatePlain) {
  auto client = connect();
  const std::string id =
      "* ID (\"name\" \"Zelmora\" \"version\" \"1.0b5\")\r\nTAG OK completed\r\n";
  RunConversation(
      *client,
      {
          {"ID NIL", id},
          {"ID (\"name\" \"sodr\" \"version\" \"19.34\" \"vendor\" \"Pink Floyd Music Limited\" "
           "\"support-url\" NIL)",
           id},
          {"ID (\"name\")", "TAG BAD syntax error\r\n"},
          {"ID (\"name\" {13+}\r\nbad\r\nLOG LINE)", id},
          {"ID (\"" + std::string(31, 'n') + "\" \"v\")", "TAG BAD syntax error\r\n"},
          {"ID", "TAG BAD syntax error\r\n"},
          {"NAMESPACE", "TAG BAD not logged in\r\n"},
          {"ENABLE CONDSTORE", "TAG BAD not logged in\r\n"},
          {"AUTHENTICATE PLAIN AGFsaWNlAHdyb25n", kRefused},
          {"AUTHENTICATE PLAIN Ym9iAGFsaWNlAG9wZW4gc2VzYW1l", kRefused},  // acting for another
          {"AUTHENTICATE PLAIN =", "TAG BAD syntax error\r\n"},
          {"AUTHENTICATE PLAIN AGFsaWNl!G9wZW4gc2VzYW1l", "TAG BAD syntax error\r\n"},
          {"AUTHENTICATE PLAIN AGFsaWNlAG9wZW4gc2VzYW1", "TAG BAD syntax error\r\n"},
          {"AUTHENTICATE", "TAG BAD syntax error\r\n"},
          {"AUTHENTICATE PLAIN YWxpY2UAYWxpY2UAb3BlbiBzZXNhbWU=", "TAG OK completed\r\n"},
          {"CAPABILITY", "* CAPABILITY " + kCapabilities + "\r\nTAG OK completed\r\n"},
          {"AUTHENTICATE PLAIN", "TAG BAD you have already logged in\r\n"},
          {"NAMESPACE", "* NAMESPACE ((\"\" \"/\")) NIL NIL\r\nTAG OK completed\r\n"},
          {"ENABLE X-NOTHING", "* ENABLED\r\nTAG OK completed\r\n"},
          {"ENABLE", "TAG BAD syntax error\r\n"},
          {"ID NIL", id},
      });
  // Without an initial response the client is asked for it; "*" cancels.
  auto asked = connect();
  EXPECT_EQ(asked->command("a", "AUTHENTICATE PLAIN"), "+ \r\n");
  ASSERT_TRUE(asked->send("*\r\n"));
  EXPECT_EQ(asked->readUntilTagged("a"), "a BAD authentication cancelled\r\n");
  EXPECT_EQ(asked->command("b", "AUTHENTICATE plain"), "+ \r\n");
  ASSERT_TRUE(asked->send("AGFsaWNlAG9wZW4gc2VzYW1l\r\n"));
  EXPECT_EQ(asked->readUntilTagged("b"), "b OK completed\r\n");
  EXPECT_EQ(asked->command("c", "SELECT INBOX").substr(0, 9), "* FLAGS (");
  for (const VCapturingLog::Line& line : log_.lines()) {
    for (const std::string& text : line.texts) {
      EXPECT_EQ(text.find("AGFsaWNlAG9wZW4gc2VzYW1l"), std::string::npos) << line.format;
      if (line.format.starts_with("client ID")) {
        EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos) << text;
      }
    }
  }
  EXPECT_TRUE(log_.mentions("name=bad??LOG LINE"));
}

// A session object serves one connection after another (one channel here: always the same
// object). What a client enabled is its own: the next client, which enabled nothing, must
// not get QRESYNC's "[CLOSED]" or CONDSTORE's MODSEQ.
TEST_F(VIMAPInputTest, NothingAClientEnabledReachesTheNextConnection) {
  store({"Subject: a\r\n\r\none\r\n"});
  dispatcher_.setMaxStreams(1);
  auto first = login();
  EXPECT_EQ(first->command("e", "ENABLE QRESYNC"), "* ENABLED QRESYNC\r\ne OK completed\r\n");
  first->command("s", "SELECT INBOX");
  EXPECT_EQ(first->command("o", "LOGOUT").substr(0, 5), "* BYE");
  first.reset();
  ASSERT_TRUE(nettest::WaitUntil([this] { return dispatcher_.busyCount() == 0; }));
  auto next = login();
  next->command("s", "SELECT INBOX");
  const std::string again = next->command("t", "SELECT INBOX");
  EXPECT_EQ(again.find("[CLOSED]"), std::string::npos) << again;
  const std::string store = next->command("f", "STORE 1 +FLAGS (\\Seen)");
  EXPECT_EQ(store, "* 1 FETCH (FLAGS (\\Seen))\r\nf OK completed\r\n");
}

TEST_F(VIMAPInputTest, LargeLiteralBeforeLoginEndsTheConnection) {
  auto client = connect();
  EXPECT_EQ(client->command("a", "LOGIN alice {8193}"),
            "* BAD literal too large\r\n* BYE Zelmora IMAP closing connection\r\n");
  EXPECT_EQ(client->readLine(), "");
  // LOGIN's own sizes pass.
  auto fine = connect();
  EXPECT_EQ(fine->command("a", "LOGIN {8192+}\r\n" + std::string(8192, 'x') + " y"),
            "a NO [AUTHENTICATIONFAILED] authentication failed\r\n");
}

// A line that comes in pieces waits parked with the part that came and is taken whole when
// it ends; before login the pieces count together against the line limit.
TEST_F(VIMAPInputTest, ALineInPiecesIsTakenWholeUpToTheLimit) {
  const std::string half(VIMAPInput::kLineMaxBeforeLogin / 2, 'x');
  struct Case {
    std::string first;
    std::string rest;
    std::string reply;
  };
  const Case cases[] = {
      {"a LOGIN alice ", "\"open sesame\"\r\n", "a OK completed\r\n"},
      {"a LOGIN " + half, half + "\r\n",
       "* BAD command line too long\r\n* BYE Zelmora IMAP closing connection\r\n"},
  };
  for (const Case& c : cases) {
    auto client = connect();
    ASSERT_TRUE(client->send(c.first));
    EXPECT_EQ(client->readLine(1), "") << "answered half a line";
    ASSERT_TRUE(client->send(c.rest));
    std::string reply = client->readLine();
    if (reply.starts_with("* BAD")) {
      reply += client->readLine();
    }
    EXPECT_EQ(reply, c.reply) << c.first.substr(0, 20);
  }
}

// The literals of one command count together against the message size limit, which IMAP
// replaces by its own fixed cap when SMTP has none; only the message of an APPEND may be large,
// the rest of a command stays small.
TEST_F(VIMAPInputTest, LiteralLimitsCountTheWholeCommand) {
  struct Case {
    std::int32_t sizeLimit;
    std::string command;
    std::string reply;
  };
  const std::string tooLarge =
      "* BAD literal too large\r\n* BYE Zelmora IMAP closing connection\r\n";
  const std::string tooLong =
      "* BAD command line too long\r\n* BYE Zelmora IMAP closing connection\r\n";
  const std::string goAhead = "+ Send the additional command text\r\n";
  const Case cases[] = {
      {1000, "APPEND {600+}\r\n" + std::string(600, 'm') + " {600}", tooLarge},
      {1000, "APPEND INBOX {1001}", tooLarge},
      {1000, "APPEND INBOX {1000}", goAhead},
      {-1, "APPEND INBOX {67108865}", tooLarge},
      {0, "APPEND INBOX {67108865}", tooLarge},
      {0, "APPEND INBOX {67108864}", goAhead},
      {-1, "SEARCH TEXT {200000}", tooLong},
      {-1, "SEARCH TEXT {100000+}\r\n" + std::string(100000, 's') + " TEXT {40000}", tooLong},
  };
  for (const Case& c : cases) {
    VSettings settings;
    settings.addInt(c.sizeLimit, VSMTPInput::keyInputSizeLimit);
    ASSERT_TRUE(VSMTPInput::setSettings(&settings));
    auto client = login();
    EXPECT_EQ(client->command("a", c.command), c.reply) << c.sizeLimit << " " << c.command;
  }
  ASSERT_TRUE(VSMTPInput::setSettings(nullptr));
}

TEST_F(VIMAPInputTest, RefusedLoginWaitsTheFailureDelay) {
  VLoginFailure::SetDelay(std::chrono::milliseconds(300));
  auto client = connect();
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(client->command("a", "LOGIN alice {5+}\r\nwrong"),
            "a NO [AUTHENTICATIONFAILED] authentication failed\r\n");
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(300));
  EXPECT_TRUE(log_.mentions("incorrect password"));
  for (const VCapturingLog::Line& line : log_.lines()) {
    for (const std::string& text : line.texts) {
      EXPECT_EQ(text.find("wrong"), std::string::npos) << line.format << ": " << text;
    }
  }
}

}  // namespace
