// A session that sends no message ends: the commands that do nothing, the transactions
// without a message and the time without one are limited, and each message starts all three
// again.

#include "smtp/VSMTPInput.h"

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/VSettings.h"
#include "smtp/VSMTPInputTestSupport.h"

namespace {

using namespace smtptest;  // NOLINT: test file only

const Step kNoop = {"NOOP", "250 OK\r\n"};
const Step kMail = {"MAIL FROM:<a@remote.test>", "250 <a@remote.test> sender accepted\r\n"};
const Step kRecipient = {"RCPT TO:<b@remote.test>", "250 <b@remote.test> will relay\r\n"};
const Step kData = {"DATA", "354 *\r\n"};
const Step kText = {"Subject: x\r\n\r\nbody\r\n.", "250 * message accepted for delivery\r\n"};
const Step kRset = {"RSET", "250 SMTP state reset\r\n"};
// The 421 reply that ends the session once more commands without a message arrive than
// keyMaxIdleCommands allows; kTooManyEmpty is the same for transactions.
const std::string kTooManyIdle =
    "421 mail.zelmora.test too many commands without a message, closing connection\r\n";
const std::string kTooManyEmpty =
    "421 mail.zelmora.test too many transactions without a message, closing connection\r\n";

// With an idle limit of 3, three NOOPs get 250 and the fourth gets the 421, so a limit of N
// refuses command N+1. In the second case HELP, the unknown FOO, the refused MAIL, VRFY, ETRN and
// HELO make six, so RSET is the seventh.
TEST_F(VSMTPInputTest, CommandsAndTransactionsWithoutAMessageAreLimited) {
  struct Case {
    const char* name;
    std::int32_t idleCommands;
    std::int32_t emptyTransactions;
    std::vector<Step> steps;  // after the greeting; the last one's reply closes the session
  };
  // In the third case HELO and NOOP make two, and the transaction's MAIL, RCPT and DATA do not
  // push the count past 3. After the message three NOOPs pass again and VRFY is the fourth. With a
  // transaction limit of 2, two MAIL/RSET pairs pass and the third MAIL is refused. A MAIL refused
  // with 501 already counts as one.
  const std::vector<Case> cases = {
      {"NOOPs", 3, 10, {kNoop, kNoop, kNoop, {"NOOP", kTooManyIdle}}},
      {"every command that does nothing counts",
       6,
       10,
       {{"HELP", kHelp},
        {"FOO", "500 Unknown command\r\n"},
        {"MAIL FROM:<a@remote.test>", "503 send HELO or EHLO first\r\n"},
        {"VRFY postmaster", "250 postmaster is always available\r\n"},
        {"ETRN remote.test", "250 remote.test queue is awaken\r\n"},
        kHelo,
        {"RSET", kTooManyIdle}}},
      {"a message starts the count again",
       3,
       10,
       {kHelo,
        kNoop,
        kMail,
        kRecipient,
        kData,
        kText,
        kNoop,
        kNoop,
        kNoop,
        {"VRFY postmaster", kTooManyIdle}}},
      {"transactions", 100, 2, {kHelo, kMail, kRset, kMail, kRset, {kMail.send, kTooManyEmpty}}},
      {"a refused MAIL counts",
       100,
       1,
       {kHelo,
        {"MAIL FROM:<a@@remote.test>", "501 Incorrect Address Format\r\n"},
        {kMail.send, kTooManyEmpty}}},
      {"a message starts the transactions again",
       100,
       1,
       {kHelo, kMail, kRecipient, kData, kText, kMail, kRset, {kMail.send, kTooManyEmpty}}},
  };
  for (const Case& c : cases) {
    VSettings limits;
    // In each case the other limit is set high (10 or 100), so only the limit under test can close
    // the session.
    limits.addInt(c.idleCommands, VSMTPInput::keyMaxIdleCommands);
    limits.addInt(c.emptyTransactions, VSMTPInput::keyMaxEmptyTransactions);
    configure(limits);
    // The first step sends nothing and only expects the greeting.
    std::vector<Step> steps = {{"", kTrustedGreeting}};
    steps.insert(steps.end(), c.steps.begin(), c.steps.end());
    auto client = converse(kTrusted, steps, c.name);
    EXPECT_EQ(client->rest(), "") << c.name;  // closed
  }
}

// A client that keeps the session busy without ever sending a message is closed at the
// deadline all the same.
TEST_F(VSMTPInputTest, ASessionWithoutAMessageEndsAtItsDeadline) {
  VSettings limits;
  limits.addTimeDelta(1, VSMTPInput::keyMaxTimeWithoutMessage);
  // The idle limit is far above the at most 100 NOOPs of the loop, so only the deadline can close
  // the session.
  limits.addInt(1000, VSMTPInput::keyMaxIdleCommands);
  configure(limits);
  auto client = converse(kStranger, {{"", kStrangerGreeting}, kHelo}, "deadline");
  std::string reply = "250 OK\r\n";
  // The loop runs at most 100 rounds with a 50 ms sleep each, about five seconds in all, and stops
  // at the first reply that is not 250 OK.
  for (int round = 0; round < 100 && reply == "250 OK\r\n"; ++round) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Once the server has closed, send fails and reply keeps the last reply read, so a close
    // without the 421 fails the expectation below.
    if (!client->send("NOOP\r\n")) {
      break;
    }
    reply = client->reply();
  }
  EXPECT_EQ(reply, "421 mail.zelmora.test no message in time, closing connection\r\n");
  EXPECT_EQ(client->rest(), "");
}

}  // namespace
