// Conversations with the SMTP server: commands, replies and what lands in the queue.

#include "smtp/VSMTPInput.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/VMailHostName.h"
#include "core/VServer.h"
#include "core/VSettings.h"
#include "queue/VQueueJournal.h"
#include "queue/VTempFile.h"
#include "smtp/VSMTPInputTestSupport.h"

namespace {

using namespace smtptest;  // NOLINT: test file only

TEST_F(VSMTPInputTest, CommandsOutsideATransaction) {
  const std::vector<Step> steps = {
      {"", kTrustedGreeting},
      {"NOOP", "250 OK\r\n"},
      {"help", kHelp},
      {"RSET", "250 SMTP state reset\r\n"},
      {"FOO bar", "500 Unknown command\r\n"},
      {"NOOPX", "500 Unknown command\r\n"},
      {"EXPN staff", "502 command not implemented\r\n"},
      {"TURN", "502 command not implemented\r\n"},
      {"BDAT 10 LAST", "502 command not implemented\r\n"},
      {"RCPT TO:<a@remote.test>", "503 bad sequence of commands\r\n"},
      {"DATA", "503 bad sequence of commands\r\n"},
      // The client names itself first, with a name that is taken.
      {"MAIL FROM:<a@remote.test>", "503 send HELO or EHLO first\r\n"},
      {"HELO bad_name.test", "501 invalid host name\r\n"},
      {"MAIL FROM:<a@remote.test>", "503 send HELO or EHLO first\r\n"},
      {"VRFY postmaster", "250 postmaster is always available\r\n"},
      {"VRFY <Postmaster@mail.zelmora.test>", "250 postmaster is always available\r\n"},
      {"VRFY john@other.test", "252 <john@other.test> is an address with a correct syntax\r\n"},
      {"VRFY <>", "501 Incorrect Address Format\r\n"},
      {"ETRN remote.test", "250 remote.test queue is awaken\r\n"},
      {"ETRN", "501 syntax error\r\n"},
      {"QUIT", "221 mail.zelmora.test Zelmora SMTP closing connection\r\n"},
  };
  auto client = converse(kTrusted, steps, "ready state");
  // After QUIT the server sends nothing more, so whatever is left unread on the connection must be
  // empty.
  EXPECT_EQ(client->rest(), "");
}

TEST_F(VSMTPInputTest, HelloNamesAreCheckedAgainstTheClientAddress) {
  struct Case {
    std::string command;
    std::string expect;
  };
  // The case built with length 14 keeps its embedded NUL, which a plain literal would cut short at
  // the NUL.
  const std::vector<Case> cases = {
      {"HELO client.test", "250 mail.zelmora.test is pleased to meet you\r\n"},
      {"HELO [127.0.0.1]", "250 mail.zelmora.test is pleased to meet you\r\n"},
      {"HELO other.test", "250 mail.zelmora.test your name is not other.test\r\n"},
      {"HELO nowhere.test", "250 mail.zelmora.test host name is unknown nowhere.test\r\n"},
      {"HELO client.test.", "250 mail.zelmora.test is pleased to meet you\r\n"},
      {"HELO", "501 HELO and EHLO need a host name\r\n"},
      {"EHLO ", "501 HELO and EHLO need a host name\r\n"},
      {"HELO bad_name.test", "501 invalid host name\r\n"},
      {std::string("HELO a\0b.test", 14), "501 invalid host name\r\n"},
      {"HELO a\x1b[2Jb.test", "501 invalid host name\r\n"},
      {"HELO " + std::string(256, 'a'), "501 invalid host name\r\n"},
      {"EHLO client.test",
       "250-mail.zelmora.test is pleased to meet you\r\n250-HELP\r\n250-PIPELINING\r\n"
       "250-ETRN\r\n250-DSN\r\n250-8BITMIME\r\n250-SIZE 52428800\r\n250 EHLO\r\n"},
      {"EHLO other.test",
       "250-mail.zelmora.test your name is not other.test\r\n250-HELP\r\n250-PIPELINING\r\n"
       "250-ETRN\r\n250-DSN\r\n250-8BITMIME\r\n250-SIZE 52428800\r\n250 EHLO\r\n"},
  };
  // Each command gets its own session, so no case sees the state left by another; the command text
  // labels the conversation.
  for (const Case& c : cases) {
    converse(kTrusted, {{"", kTrustedGreeting}, {c.command, c.expect}}, c.command);
  }
  // Once keyInputSizeLimit is set to 1048576, the EHLO SIZE line shows that limit instead of the
  // default.
  VSettings limited;
  limited.addInt(1048576, VSMTPInput::keyInputSizeLimit);
  configure(limited);
  converse(kTrusted,
           {{"", kTrustedGreeting},
            {"EHLO client.test",
             "250-mail.zelmora.test is pleased to meet you\r\n250-HELP\r\n250-PIPELINING\r\n"
             "250-ETRN\r\n250-DSN\r\n250-8BITMIME\r\n250-SIZE 1048576\r\n250 EHLO\r\n"}},
           "EHLO with a limit");
}

// The limit is 1000 bytes, and each MAIL case runs in its own stranger session after HELO. The
// keyword and colon may be in any case, with a space after the colon, and the address may be with
// or without brackets. "SIZE = 1000" with spaces is read as exactly the limit and accepted, while
// SIZE=2000 gets 552. An unknown value of RET, SIZE or AUTH gets 555, but a bad ENVID or BODY gets
// 501. An ENVID of 101 characters is refused, the xtext escape "+2B" passes, and "+4" is refused.
TEST_F(VSMTPInputTest, MailCommandsAndTheirParameters) {
  VSettings limited;
  limited.addInt(1000, VSMTPInput::keyInputSizeLimit);
  configure(limited);
  struct Case {
    std::string command;
    std::string expect;
  };
  const std::vector<Case> cases = {
      {"MAIL FROM:<a@remote.test>", "250 <a@remote.test> sender accepted\r\n"},
      {"mail from: <a@remote.test>", "250 <a@remote.test> sender accepted\r\n"},
      {"MAIL FROM:<>", "250 <> sender accepted\r\n"},
      {"MAIL FROM:a@remote.test SIZE=10", "250 a@remote.test sender accepted\r\n"},
      {"MAIL FROM:<a@remote.test> RET=FULL ENVID=id-1 SIZE = 1000",
       "250 <a@remote.test> sender accepted\r\n"},
      {"MAIL FROM:<a@remote.test> RET=HDRS", "250 <a@remote.test> sender accepted\r\n"},
      {"MAIL <a@remote.test>", "501 Unknown command\r\n"},
      {"MAIL FROM:<a@@remote.test>", "501 Incorrect Address Format\r\n"},
      {"MAIL FROM:<a@remote.test> RET=ALL", "555 syntax error in MAIL FROM parameters\r\n"},
      {"MAIL FROM:<a@remote.test> ENVID=", "501 syntax error in MAIL FROM parameters\r\n"},
      {"MAIL FROM:<a@remote.test> ENVID=a=b", "501 syntax error in MAIL FROM parameters\r\n"},
      {"MAIL FROM:<a@remote.test> ENVID=a+4", "501 syntax error in MAIL FROM parameters\r\n"},
      {"MAIL FROM:<a@remote.test> ENVID=" + std::string(101, 'e'),
       "501 syntax error in MAIL FROM parameters\r\n"},
      {"MAIL FROM:<a@remote.test> ENVID=a+2Bb", "250 <a@remote.test> sender accepted\r\n"},
      {"MAIL FROM:<a@remote.test> SIZE=x", "555 syntax error in MAIL FROM parameters\r\n"},
      {"MAIL FROM:<a@remote.test> BODY=8BITMIME", "250 <a@remote.test> sender accepted\r\n"},
      {"MAIL FROM:<a@remote.test> BODY=7bit", "250 <a@remote.test> sender accepted\r\n"},
      {"MAIL FROM:<a@remote.test> BODY=BINARYMIME", "501 syntax error in MAIL FROM parameters\r\n"},
      {"MAIL FROM:<a@remote.test> AUTH=<>", "555 syntax error in MAIL FROM parameters\r\n"},
      {"MAIL FROM:<a@remote.test> SIZE=2000", "552 message exceeds fixed maximum message size\r\n"},
  };
  // A stranger must name itself before MAIL, and kHelo is that naming step.
  for (const Case& c : cases) {
    converse(kStranger, {{"", kStrangerGreeting}, kHelo, {c.command, c.expect}}, c.command);
  }
}

// One trusted transaction covers the following behaviour. A RCPT without "TO:" or with a bad
// address gets 501, VRFY and NOOP still work, and ETRN is refused with 503 while a sender is set.
// NOTIFY must use known words, and ORCPT must be "type;xtext" with a valid address. A source route
// is stripped to the final mailbox in the reply. Afterwards EHLO, a new HELO and RSET each end the
// transaction, as the 503 for the next RCPT or DATA shows. DATA after a MAIL without any accepted
// RCPT gets its own 503 text.
TEST_F(VSMTPInputTest, CommandsInsideATransaction) {
  const std::vector<Step> steps = {
      {"", kTrustedGreeting},
      kHelo,
      {"MAIL FROM:<a@remote.test>", "250 <a@remote.test> sender accepted\r\n"},
      {"RCPT <b@remote.test>", "501 syntax error\r\n"},
      {"RCPT", "501 syntax error\r\n"},
      {"VRFY postmaster", "250 postmaster is always available\r\n"},
      {"ETRN remote.test", "503 bad sequence of commands\r\n"},
      {"FOO", "500 Unknown command\r\n"},
      {"NOOP", "250 OK\r\n"},
      {"RCPT TO:<b@@remote.test>", "501 syntax error\r\n"},
      {"RCPT TO:<b@remote.test> NOTIFY=SOMETIMES", "555 syntax error in RCPT TO parameters\r\n"},
      {"RCPT TO:<b@remote.test> ORCPT=", "501 syntax error in RCPT TO parameters\r\n"},
      {"RCPT TO:<b@remote.test> ORCPT=b@remote.test", "501 syntax error in RCPT TO parameters\r\n"},
      {"RCPT TO:<b@remote.test> ORCPT=rfc822;b=c", "501 syntax error in RCPT TO parameters\r\n"},
      {"RCPT TO:<b@remote.test> NOTIFY=SUCCESS,DELAY ORCPT=rfc822;b@remote.test",
       "250 <b@remote.test> will relay\r\n"},
      {"RCPT TO:<@hop1.test,@hop2.test:c@remote.test>", "250 <c@remote.test> will relay\r\n"},
      // HELO and EHLO end the transaction as RSET does.
      {"EHLO client.test",
       "250-*\r\n250-*\r\n250-*\r\n250-*\r\n250-*\r\n250-*\r\n250-*\r\n250 EHLO\r\n"},
      {"DATA", "503 bad sequence of commands\r\n"},
      {"MAIL FROM:<c@remote.test>", "250 <c@remote.test> sender accepted\r\n"},
      {"DATA", "503 no valid RCPT address specified\r\n"},
      {"RCPT TO:<b@remote.test>", "503 bad sequence of commands\r\n"},
      {"MAIL FROM:<c@remote.test>", "250 <c@remote.test> sender accepted\r\n"},
      {"HELO client.test", "250 mail.zelmora.test is pleased to meet you\r\n"},
      {"RCPT TO:<b@remote.test>", "503 bad sequence of commands\r\n"},
      {"MAIL FROM:<c@remote.test>", "250 <c@remote.test> sender accepted\r\n"},
      {"RSET", "250 SMTP state reset\r\n"},
      {"DATA", "503 bad sequence of commands\r\n"},
      {"QUIT", "221 mail.zelmora.test Zelmora SMTP closing connection\r\n"},
  };
  converse(kTrusted, steps, "transaction");
  // No DATA is ever completed in this session, so no queue file may exist.
  EXPECT_TRUE(queueFiles().empty());
}

// With keyMaxRecipients at 100, all of r0 to r99 are accepted. The 101st RCPT gets 452, but the
// transaction is not spoiled: DATA still succeeds. The stored envelope lists r99 and leaves out
// the refused address.
TEST_F(VSMTPInputTest, RecipientsPastTheLimitAreRefusedAndTheEarlierOnesKept) {
  VSettings limited;
  limited.addInt(100, VSMTPInput::keyMaxRecipients);
  configure(limited);
  std::vector<Step> steps = {
      {"", kTrustedGreeting},
      kHelo,
      {"MAIL FROM:<a@remote.test>", "250 <a@remote.test> sender accepted\r\n"},
  };
  for (int i = 0; i < 100; ++i) {
    const std::string address = "<r" + std::to_string(i) + "@remote.test>";
    steps.push_back({"RCPT TO:" + address, "250 " + address + " will relay\r\n"});
  }
  steps.push_back({"RCPT TO:<late@remote.test>", "452 too many recipients\r\n"});
  steps.push_back({"DATA", "354 *\r\n"});
  steps.push_back({"Subject: many\r\n\r\nbody\r\n.", "250 * message accepted for delivery\r\n"});
  converse(kTrusted, steps, "many recipients");
  const std::vector<std::string> files = queueFiles();
  ASSERT_EQ(files.size(), 1u);
  const std::string content = base_.read("Queue/" + files[0]);
  EXPECT_NE(content.find("<r99@remote.test>"), std::string::npos);
  EXPECT_EQ(content.find("late@remote.test"), std::string::npos);

  // setSettings refuses a recipient limit of 99, while the value 100 was taken above.
  VSettings tooLow;
  tooLow.addInt(99, VSMTPInput::keyMaxRecipients);
  EXPECT_FALSE(VSMTPInput::setSettings(&tooLow));
}

// A trusted EHLO session with RET, ENVID, a source route and ORCPT. The queue file holds envelope
// lines, a blank line, then the message. ENVID lands on an "I" line and each recipient on an "R"
// line. The ORCPT goes on a "Q" line with its xtext decoded, so "+2B" becomes "+". The Received
// header marks the client as verified and carries the queue id. The missing Date and Message-ID
// are added, and the dot-stuffed line loses one leading dot.
TEST_F(VSMTPInputTest, AcceptedMessageIsStoredWithEnvelopeAndTraceHeader) {
  auto client =
      converse(kTrusted,
               {{"", kTrustedGreeting},
                {"EHLO client.test",
                 "250-*\r\n250-*\r\n250-*\r\n250-*\r\n250-*\r\n250-*\r\n250-*\r\n250 EHLO\r\n"},
                {"MAIL FROM:<a@remote.test> RET=FULL ENVID=env-7",
                 "250 <a@remote.test> sender accepted\r\n"},
                {"RCPT TO:<b@remote.test>", "250 <b@remote.test> will relay\r\n"},
                {"RCPT TO:<@hop.test:c@remote.test> ORCPT=rfc822;list+2Bc@remote.test",
                 "250 <c@remote.test> will relay\r\n"},
                {"DATA", "354 Enter mail, end with \".\" on a line by itself\r\n"},
                {"Subject: hello\r\n\r\n..dot-stuffed\r\nbody\r\n.",
                 "250 * message accepted for delivery\r\n"},
                {"QUIT", "221 *\r\n"}},
               "one message");
  const std::vector<std::string> files = queueFiles();
  ASSERT_EQ(files.size(), 1u);
  // The queue id is the file name without its last four characters, and the trace header must
  // carry exactly that id.
  const std::string id = files[0].substr(0, files[0].size() - 4);
  const std::string content = base_.read("Queue/" + files[0]);
  const std::string expected =
      "P I *-*-* *:*:* 0000 ____ ____ <a@remote.test>\r\n"
      "O FT\r\n"
      "I env-7\r\n"
      "R W *-*-* *:*:* 0000 ____ _FY_ <b@remote.test>\r\n"
      "R W *-*-* *:*:* 0000 ____ _FY_ <c@remote.test>\r\n"
      "Q rfc822;list+c@remote.test\r\n"
      "\r\n"
      "Received: from client.test ([127.0.0.1] verified)\r\n"
      "  by mail.zelmora.test (Zelmora SMTP 1.0b5)\r\n"
      "  with ESMTP id " +
      id +
      "; *, * * * *:*:* *\r\n"
      "Subject: hello\r\n"
      "Date: *\r\n"
      "Message-ID: <auto-*@mail.zelmora.test>\r\n"
      "\r\n"
      ".dot-stuffed\r\n"
      "body\r\n";
  EXPECT_TRUE(Matches(content, expected)) << content;
}

// The session names the host by MailHostName (the main domain's name when unset): greeting,
// EHLO, QUIT and the "by" of the trace header; the domain stays the domain of the Message-ID
// and of postmaster.
TEST_F(VSMTPInputTest, TheSessionNamesItsHostByMailHostName) {
  // This runs once with MailHostName unset, which falls back to kServerName, and once set to a
  // separate name. Either way the Message-ID and postmaster keep the domain mail.zelmora.test.
  for (const std::string configured : {"", "mx.zelmora.test"}) {
    SCOPED_TRACE(configured);
    ASSERT_TRUE(SetMailHostName(configured));
    const std::string host = configured.empty() ? kServerName : configured;
    auto client =
        converse(kTrusted,
                 {{"", "220-" + host + " Zelmora SMTP Server V.1.0b5 is ready.\r\n*\r\n"},
                  {"EHLO client.test", "250-" + host +
                                           " is pleased to meet you\r\n250-*\r\n250-*\r\n"
                                           "250-*\r\n250-*\r\n250-*\r\n250-*\r\n250 EHLO\r\n"},
                  {"VRFY <postmaster@mail.zelmora.test>", "250 postmaster is always available\r\n"},
                  {"MAIL FROM:<a@remote.test>", "250 <a@remote.test> sender accepted\r\n"},
                  {"RCPT TO:<b@remote.test>", "250 <b@remote.test> will relay\r\n"},
                  {"DATA", "354 *\r\n"},
                  {"Subject: named\r\n\r\nbody\r\n.", "250 * message accepted for delivery\r\n"},
                  {"QUIT", "221 " + host + " Zelmora SMTP closing connection\r\n"}},
                 "host " + host);
    const std::vector<std::string> files = queueFiles();
    ASSERT_EQ(files.size(), 1u);
    const std::string content = base_.read("Queue/" + files[0]);
    EXPECT_NE(content.find("\r\n  by " + host + " (Zelmora SMTP 1.0b5)\r\n"), std::string::npos)
        << content;
    EXPECT_NE(content.find("@mail.zelmora.test>\r\n"), std::string::npos) << content;
    // The stored file is removed so that the next pass again finds exactly one queue file.
    std::filesystem::remove(base_.file("Queue/" + files[0]));
  }
}

// Everything from HELO to DATA goes in one send, and the replies are read back one by one, in
// order. Recipients given as address literals are answered "will relay to a client". In the
// envelope, NOTIFY=NEVER shows as "____", SUCCESS,DELAY as "D_Y_", and no NOTIFY as "_FY_". A
// stranger's Received line names it by IP with its HELO name in parentheses.
TEST_F(VSMTPInputTest, PipelinedCommandsAreAnsweredInOrder) {
  auto client = std::make_unique<VClient>(kStranger, port_);
  ASSERT_TRUE(client->connected());
  EXPECT_EQ(client->reply(), kStrangerGreeting);
  // One packet: the server must not lose what follows the line it reads.
  ASSERT_TRUE(client->send(
      "HELO other.test\r\nMAIL FROM:<a@remote.test>\r\nRCPT TO:<b@[10.0.0.1]> NOTIFY=NEVER\r\n"
      "RCPT TO:<c@[10.0.0.2]> NOTIFY=SUCCESS,DELAY\r\nRCPT TO:<d@[10.0.0.3]>\r\nDATA\r\n"));
  const std::vector<std::string> expected = {
      "250 mail.zelmora.test your name is not other.test\r\n",
      "250 <a@remote.test> sender accepted\r\n",
      "250 <b@[10.0.0.1]> will relay to a client\r\n",
      "250 <c@[10.0.0.2]> will relay to a client\r\n",
      "250 <d@[10.0.0.3]> will relay to a client\r\n",
      "354 Enter mail, end with \".\" on a line by itself\r\n",
  };
  for (const std::string& line : expected) {
    EXPECT_EQ(client->reply(), line);
  }
  // The message text, its ending dot and QUIT share one packet too. The message already has Date
  // and Message-ID, so the stored file keeps them as sent.
  ASSERT_TRUE(client->send("Date: x\r\nMessage-ID: <m@x>\r\n\r\ntext\r\n.\r\nQUIT\r\n"));
  EXPECT_TRUE(Matches(client->reply(), "250 * message accepted for delivery\r\n"));
  EXPECT_TRUE(Matches(client->reply(), "221 *\r\n"));

  const std::vector<std::string> files = queueFiles();
  ASSERT_EQ(files.size(), 1u);
  const std::string content = base_.read("Queue/" + files[0]);
  const std::string expectedFile =
      "P I * 0000 ____ ____ <a@remote.test>\r\n"
      "O H\r\n"
      "R W * 0000 ____ ____ <b@[10.0.0.1]>\r\n"
      "R W * 0000 ____ D_Y_ <c@[10.0.0.2]>\r\n"
      "R W * 0000 ____ _FY_ <d@[10.0.0.3]>\r\n"
      "\r\n"
      "Received: from [127.0.0.2] (HELO other.test)\r\n"
      "  by mail.zelmora.test (Zelmora SMTP 1.0b5)\r\n"
      "  with SMTP id *; *\r\n"
      // A stranger's message: what the sender checks found, padded to the room kept for it.
      "Authentication-Results: mail.zelmora.test;\r\n"
      "\tspf=none * smtp.mailfrom=a@remote.test;\r\n"
      "\tdkim=none;\r\n"
      "\tdmarc=fail (no From field)*\r\n"
      "Date: x\r\nMessage-ID: <m@x>\r\n\r\ntext\r\n";
  EXPECT_TRUE(Matches(content, expectedFile)) << content;
}

TEST_F(VSMTPInputTest, PipelinedRepliesDoNotWaitForTheClientsAcknowledgement) {
  // Each round sends MAIL, RCPT and RSET in one packet and waits for the three replies, as a
  // pipelining client does. A reply held back until the client's delayed ACK costs 40 ms or
  // more; answering takes well under a millisecond. The median leaves out a slow moment.
  // Transactions without a message are what this measures: the limits on them are raised.
  VSettings unlimited;
  // Twenty-five rounds each leave an empty transaction and several idle commands. With the default
  // limits the session could be cut off before the end, so both limits are set to 1000.
  unlimited.addInt(1000, VSMTPInput::keyMaxEmptyTransactions);
  unlimited.addInt(1000, VSMTPInput::keyMaxIdleCommands);
  configure(unlimited);
  auto client = std::make_unique<VClient>(kStranger, port_);
  ASSERT_TRUE(client->connected());
  EXPECT_EQ(client->reply(), kStrangerGreeting);
  ASSERT_TRUE(client->send("HELO other.test\r\n"));
  EXPECT_EQ(client->reply(), "250 mail.zelmora.test your name is not other.test\r\n");
  std::vector<std::chrono::microseconds> rounds;
  for (int round = 0; round < 25; ++round) {
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(client->send("MAIL FROM:<a@remote.test>\r\nRCPT TO:<b@[10.0.0.1]>\r\nRSET\r\n"));
    ASSERT_EQ(client->reply(), "250 <a@remote.test> sender accepted\r\n");
    ASSERT_EQ(client->reply(), "250 <b@[10.0.0.1]> will relay to a client\r\n");
    ASSERT_EQ(client->reply(), "250 SMTP state reset\r\n");
    rounds.push_back(std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - started));
  }
  std::sort(rounds.begin(), rounds.end());
  // With 25 samples the median is rounds[12]. The 20 ms bound lies between the sub-millisecond
  // answer time and the 40 ms of a delayed ACK.
  EXPECT_LT(rounds[rounds.size() / 2], std::chrono::milliseconds(20));
}

// A message with 100 Received headers is accepted, and one with 101 gets 554. After either, NOOP
// is still answered, and only the 100-hop message reaches the queue.
TEST_F(VSMTPInputTest, AMessageWithMoreThanAHundredHopsIsRefusedAsALoop) {
  const std::string head =
      "HELO client.test\r\nMAIL FROM:<a@remote.test>\r\nRCPT TO:<b@remote.test>\r\nDATA\r\n";
  auto trace = [](int hops) {
    std::string headers;
    for (int i = 0; i < hops; ++i) {
      headers += "Received: from hop" + std::to_string(i) + ".test\r\n";
    }
    return headers;
  };
  for (const int hops : {100, 101}) {
    auto client = std::make_unique<VClient>(kTrusted, port_);
    ASSERT_EQ(client->reply(), kTrustedGreeting);
    ASSERT_TRUE(client->send(head));
    // The four replies read and dropped here answer HELO, MAIL, RCPT and DATA.
    for (int i = 0; i < 4; ++i) {
      client->reply();
    }
    // A "Received" word in the body is no hop.
    ASSERT_TRUE(client->send(trace(hops) + "Subject: x\r\n\r\nReceived: body\r\n.\r\nNOOP\r\n"));
    const std::string reply = client->reply();
    if (hops <= 100) {
      EXPECT_TRUE(Matches(reply, "250 * message accepted for delivery\r\n")) << reply;
    } else {
      EXPECT_EQ(reply, "554 too many hops, mail loop detected\r\n");
    }
    EXPECT_EQ(client->reply(), "250 OK\r\n");
  }
  EXPECT_EQ(queueFiles().size(), 1u);
}

// A probe first stores one message with no limit, to learn the full size of its queue file
// including the envelope and trace header. The same text is then sent under limits around that
// size. The result shows the limit is applied to what is stored, not to the client's text alone:
// fileSize+2 is accepted, while fileSize-3, 100 and 0 all get 552.
TEST_F(VSMTPInputTest, TheSizeLimitHoldsWhileTheTextArrives) {
  const std::string head =
      "HELO client.test\r\nMAIL FROM:<a@remote.test>\r\nRCPT TO:<b@remote.test>\r\nDATA\r\n";
  // Learn how large the envelope and trace header of this transaction are.
  VSettings unlimited;
  configure(unlimited);
  auto probe = std::make_unique<VClient>(kTrusted, port_);
  ASSERT_EQ(probe->reply(), kTrustedGreeting);
  ASSERT_TRUE(probe->send(head));
  for (int i = 0; i < 4; ++i) {
    probe->reply();
  }
  const std::string text = "Date: x\r\nMessage-ID: <m@x>\r\n\r\n" + std::string(3000, 'a') + "\r\n";
  ASSERT_TRUE(probe->send(text + ".\r\nQUIT\r\n"));
  ASSERT_TRUE(Matches(probe->reply(), "250 * message accepted for delivery\r\n"));
  probe->reply();
  std::vector<std::string> files = queueFiles();
  ASSERT_EQ(files.size(), 1u);
  // fileSize counts every byte of the queue file, which is what the limit is compared against
  // below.
  const auto fileSize = std::filesystem::file_size(base_.file("Queue/" + files[0]));

  struct Case {
    std::uintmax_t limit;
    bool accepted;
  };
  // The date in the trace header may differ in length by a digit; keep a margin of it.
  for (const Case& c :
       {Case{fileSize + 2, true}, Case{fileSize - 3, false}, Case{100, false}, Case{0, false}}) {
    VSettings limited;
    limited.addInt(static_cast<std::int64_t>(c.limit), VSMTPInput::keyInputSizeLimit);
    configure(limited);
    auto client = std::make_unique<VClient>(kTrusted, port_);
    ASSERT_EQ(client->reply(), kTrustedGreeting);
    ASSERT_TRUE(client->send(head));
    for (int i = 0; i < 4; ++i) {
      client->reply();
    }
    ASSERT_TRUE(client->send(text + ".\r\nNOOP\r\n"));
    const std::string reply = client->reply();
    if (c.accepted) {
      EXPECT_TRUE(Matches(reply, "250 * message accepted for delivery\r\n")) << c.limit << reply;
    } else {
      EXPECT_EQ(reply, "552 message exceeds fixed maximum message size\r\n") << c.limit;
    }
    // The session goes on after a refused message.
    EXPECT_EQ(client->reply(), "250 OK\r\n") << c.limit;
  }
  files = queueFiles();
  // Two files remain: the probe's, and the one accepted at fileSize+2.
  EXPECT_EQ(files.size(), 2u);
}

// The client sends part of a message without the ending dot and closes the connection. The test
// waits until the dispatcher has no busy session, so the session has really ended. It then expects
// no queue file and no spare temporary files beyond keepFresh.
TEST_F(VSMTPInputTest, AnInterruptedMessageLeavesNothingQueued) {
  auto client = converse(kTrusted,
                         {{"", kTrustedGreeting},
                          kHelo,
                          {"MAIL FROM:<a@remote.test>", "250 <a@remote.test> sender accepted\r\n"},
                          {"RCPT TO:<b@remote.test>", "250 <b@remote.test> will relay\r\n"},
                          {"DATA", "354 *\r\n"}},
                         "interrupted");
  ASSERT_TRUE(client->send("Subject: cut short\r\n\r\nsome text"));
  client->close();
  // The session discards its file when it ends; the pool keeps a few ready ones.
  EXPECT_TRUE(
      nettest::WaitUntil([this] { return smtp_->listener()->dispatcher().busyCount() == 0; }));
  EXPECT_TRUE(queueFiles().empty());
  EXPECT_TRUE(noTempFilesBeyond(keepFresh));
}

// With the temporary-file pool stopped, MAIL cannot get a file. The reply is 451 and nothing
// further is sent, so rest() is empty.
TEST_F(VSMTPInputTest, NoQueueFileEndsTheSessionWith451) {
  VTempFile::stopCreating();
  auto client = converse(kTrusted,
                         {{"", kTrustedGreeting},
                          kHelo,
                          {"MAIL FROM:<a@remote.test>", "451 file creating failed\r\n"}},
                         "no pool");
  EXPECT_EQ(client->rest(), "");
}

// A disk that cannot make the file durable, at each step of submit: the client hears 451,
// never 250, and nothing is queued.
int FailingFlush(int /*fd*/) {
  errno = EIO;
  return -1;
}
// If fstat itself fails, the descriptor is treated as not a directory.
bool IsDirectory(int fd) {
  struct stat info {};
  return ::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode);
}
int DirectoryOnlyFailingSync(int fd) {
  return IsDirectory(fd) ? FailingFlush(fd) : ::fsync(fd);
}
// A lone session has its file fsynced rather than the whole file system flushed.
int FileOnlyFailingSync(int fd) {
  return IsDirectory(fd) ? ::fsync(fd) : FailingFlush(fd);
}
// PlainWrite only forwards to WriteToFile, so a case that keeps it fails only in the step it
// replaces.
VStatus PlainWrite(int fd, const void* bytes, std::size_t length) {
  return WriteToFile(fd, bytes, length);
}
// FullDiskWrite writes nothing, sets ENOSPC and returns an error status.
VStatus FullDiskWrite(int /*fd*/, const void* /*bytes*/, std::size_t /*length*/) {
  errno = ENOSPC;
  return VStatus::Error("No space left on device");
}
// kFailingJournalFlush is the journal IO with FailingFlush in its first entry, syncfs in the
// second and null in the third.
const VQueueJournalIO kFailingJournalFlush{&FailingFlush, &::syncfs, nullptr};

// Each case restarts the temporary-file pool with the journal size it names and checks whether a
// journal exists. It then opens a session and reaches DATA with normal IO. Only after that is the
// failing IO installed, so MAIL's file creation still works and just the submit fails. The IO is
// reset right after the reply, so the next case and the rest of the fixture run with normal IO.
TEST_F(VSMTPInputTest, AMessageThatCannotBeStoredDurablyGets451) {
  struct Case {
    const char* name;
    VTempFileIO io;
    const char* journalMegabytes;  // the queue journal: "0" is none
    const VQueueJournalIO* journalIO;
  };
  const Case cases[] = {
      {"failing write-out", {&PlainWrite, &FailingFlush, &::syncfs, &::fsync}, "0", nullptr},
      {"failing flush of the data",
       {&PlainWrite, &::fdatasync, &FailingFlush, &FileOnlyFailingSync},
       "0",
       nullptr},
      {"failing directory fsync",
       {&PlainWrite, &::fdatasync, &::syncfs, &DirectoryOnlyFailingSync},
       "0",
       nullptr},
      {"full disk with the journal",
       {&FullDiskWrite, &::fdatasync, &::syncfs, &::fsync},
       "1",
       nullptr},
      {"failing journal flush",
       {&PlainWrite, &::fdatasync, &::syncfs, &::fsync},
       "1",
       &kFailingJournalFlush},
  };
  for (const Case& c : cases) {
    VTempFile::stopCreating();
    VTempFile::close();
    VSettings journal;
    journal.addString(c.journalMegabytes, keyQueueJournalSize);
    ASSERT_TRUE(VTempFile::setSettings(journal));
    ASSERT_TRUE(VTempFile::startCreating(base_.file("Queue"), base_.file("BadFiles")));
    // A journal must exist exactly when the configured megabytes differ from "0".
    ASSERT_EQ(VTempFile::journal() != nullptr, std::string(c.journalMegabytes) != "0") << c.name;
    VQueueJournal::setIO(c.journalIO);
    auto client =
        converse(kTrusted,
                 {{"", kTrustedGreeting},
                  kHelo,
                  {"MAIL FROM:<a@remote.test>", "250 <a@remote.test> sender accepted\r\n"},
                  {"RCPT TO:<b@remote.test>", "250 <b@remote.test> will relay\r\n"},
                  {"DATA", "354 *\r\n"}},
                 c.name);
    VTempFile::setFileIO(&c.io);
    ASSERT_TRUE(client->send("Subject: lost\r\n\r\ntext\r\n.\r\n")) << c.name;
    const std::string reply = client->reply();
    VTempFile::setFileIO(nullptr);
    VQueueJournal::setIO(nullptr);
    // Every failing step must end in 451 "failed to submit", and no queue file may appear.
    EXPECT_TRUE(Matches(reply, "451 * failed to submit\r\n")) << c.name << ": " << reply;
    EXPECT_TRUE(queueFiles().empty()) << c.name;
    // The session goes on.
    ASSERT_TRUE(client->send("NOOP\r\n")) << c.name;
    EXPECT_EQ(client->reply(), "250 OK\r\n") << c.name;
  }
}

}  // namespace
