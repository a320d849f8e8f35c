// The vacation reply: the checks of RFC 5230 sections 4.5 to 4.7 and 5 against a clock the
// test moves, and the reply's fields.

#include "mailbox/VSieveVacation.h"

#include <string>

#include <gtest/gtest.h>

#include "mailbox/VSieveInterpreter.h"
#include "mailbox/VSieveTestSupport.h"
#include "mailbox/VSieveValidator.h"

namespace {

constexpr std::int64_t kDay = 86400;

const char* const kScript =
    "require \"vacation\";\n"
    "vacation :days 3 :addresses \"alias@example.com\" \"I am away.\";\n";

std::string Message(const std::string& extra, const std::string& to = "user@example.com") {
  return "From: Ann <ann@example.org>\nTo: " + to + "\nSubject: Lunch?\n" + extra +
         "Message-ID: <42@example.org>\n\nHi\n";
}

class VSieveVacationTest : public ::testing::Test {
 protected:
  // The vacation action of a run at `now`, or the note why there is none.
  std::string run(const VSieveMessage& message, std::int64_t now, const char* script = kScript) {
    VResult<VSieveScript> compiled = VSieveValidator::Compile(script);
    EXPECT_TRUE(compiled.ok());
    VSieveEnvironment environment;
    environment.userAddresses = {"user@example.com"};
    environment.now = now;
    environment.vacationMemory = &memory_;
    const VSieveOutcome outcome = VSieveInterpreter::Run(compiled.value(), message, environment);
    for (const VSieveAction& action : outcome.actions) {
      if (action.kind == VSieveAction::Kind::kVacation) {
        reply_ = action.vacation;
        return "reply to " + action.target;
      }
    }
    return outcome.notes.empty() ? outcome.error : outcome.notes.front();
  }

  VSieveTestVacationMemory memory_;
  VSieveVacationReply reply_;
};

TEST_F(VSieveVacationTest, RepliesOncePerSenderPerPeriod) {
  const VSieveTestMessage message(Message(""));
  const std::int64_t start = 1'700'000'000;
  EXPECT_EQ(run(message, start), "reply to sender@example.org");
  EXPECT_EQ(reply_.subject, "Auto: Lunch?");
  EXPECT_EQ(reply_.from, "user@example.com");
  EXPECT_EQ(reply_.reason, "I am away.");
  EXPECT_EQ(reply_.inReplyTo, "<42@example.org>");
  EXPECT_EQ(reply_.days, 3);
  EXPECT_EQ(run(message, start + 3 * kDay - 1),
            "line 2: no vacation reply: already replied to sender@example.org within 3 days");
  EXPECT_EQ(run(message, start + 3 * kDay), "reply to sender@example.org");
  // Another sender gets its own reply; the letter case of the address does not matter.
  const VSieveTestMessage other(Message(""), "Other@Example.org");
  EXPECT_EQ(run(other, start + 3 * kDay), "reply to Other@Example.org");
  const VSieveTestMessage otherCase(Message(""), "other@example.ORG");
  EXPECT_NE(run(otherCase, start + 3 * kDay + 1).rfind("line 2: no vacation reply: already", 0),
            std::string::npos);
  EXPECT_EQ(memory_.size(), 2u);
}

TEST_F(VSieveVacationTest, ANewTextIsANewHandle) {
  const VSieveTestMessage message(Message(""));
  EXPECT_EQ(run(message, 1000), "reply to sender@example.org");
  EXPECT_EQ(run(message, 1001, "require \"vacation\";\nvacation \"Back on Monday.\";"),
            "reply to sender@example.org");
  EXPECT_EQ(run(message, 1002, "require \"vacation\";\nvacation :handle \"h\" \"One\";"),
            "reply to sender@example.org");
  EXPECT_EQ(run(message, 1003, "require \"vacation\";\nvacation :handle \"h\" \"Two\";"),
            "line 2: no vacation reply: already replied to sender@example.org within 7 days");
}

TEST_F(VSieveVacationTest, DaysAreKeptWithinTheLimits) {
  const VSieveTestMessage message(Message(""));
  EXPECT_EQ(run(message, 0,
                "require \"vacation\";\nvacation :days 0 :from \"me@example.com\" "
                ":subject \"Away\" :mime \"x\";"),
            "reply to sender@example.org");
  EXPECT_EQ(reply_.days, 1);
  EXPECT_EQ(reply_.from, "me@example.com");
  EXPECT_EQ(reply_.subject, "Away");
  EXPECT_TRUE(reply_.mime);
  EXPECT_EQ(run(message, 0, "require \"vacation\";\nvacation :days 1000 \"y\";"),
            "reply to sender@example.org");
  EXPECT_EQ(reply_.days, 90);
}

struct NoReplyCase {
  const char* what;
  std::string message;
  const char* sender;
  const char* note;
};

TEST_F(VSieveVacationTest, NeverRepliesToListsBouncesOrMachines) {
  const NoReplyCase cases[] = {
      {"bounce", Message(""), "", "the message is a bounce (empty return path)"},
      {"mailer daemon", Message(""), "MAILER-DAEMON@example.org",
       "the return path is a program's (MAILER-DAEMON@example.org)"},
      {"list owner", Message(""), "owner-list@example.org",
       "the return path is a program's (owner-list@example.org)"},
      {"list request", Message(""), "list-request@example.org",
       "the return path is a program's (list-request@example.org)"},
      {"auto-replied", Message("Auto-Submitted: auto-replied\n"), "ann@example.org",
       "the message is automatic (Auto-Submitted)"},
      {"list id", Message("List-Id: <x.example.org>\n"), "ann@example.org",
       "the message comes from a list (List-Id)"},
      {"list unsubscribe", Message("List-Unsubscribe: <mailto:u@example.org>\n"), "ann@example.org",
       "the message comes from a list (List-Unsubscribe)"},
      {"bulk", Message("Precedence: bulk\n"), "ann@example.org",
       "the message has Precedence: bulk"},
      {"not addressed to me", Message("", "someone@example.net"), "ann@example.org",
       "the account is not named in To, Cc or Bcc"},
      {"from myself", Message(""), "user@example.com", "the message comes from the account itself"},
  };
  for (const NoReplyCase& c : cases) {
    const VSieveTestMessage message(c.message, c.sender);
    EXPECT_EQ(run(message, 0), std::string("line 2: no vacation reply: ") + c.note) << c.what;
  }
  EXPECT_EQ(memory_.size(), 0u);
}

TEST_F(VSieveVacationTest, RepliesWhenNamedThroughAnAliasOrCc) {
  const VSieveTestMessage alias(Message("", "Team <ALIAS@example.com>"));
  EXPECT_EQ(run(alias, 0), "reply to sender@example.org");
  const VSieveTestMessage cc(
      Message("Cc: a@example.net, User <user@EXAMPLE.com>\n", "list@example.net"),
      "bob@example.net");
  EXPECT_EQ(run(cc, 0), "reply to bob@example.net");
  const VSieveTestMessage notAuto(Message("Auto-Submitted: no\n"), "carl@example.net");
  EXPECT_EQ(run(notAuto, 0), "reply to carl@example.net");
}

TEST_F(VSieveVacationTest, AnAccountKnownOnlyByItsAddressesRepliesFromTheFirst) {
  const VSieveTestMessage message(Message("", "Team <alias@example.com>"));
  VSieveEnvironment environment;  // no addresses of the account's own
  environment.vacationMemory = &memory_;
  VSieveVacationRequest request;
  request.reason = "away";
  request.addresses = {"alias@example.com", "other@example.com"};
  const VSieveVacationDecision decision = DecideSieveVacation(message, environment, request);
  ASSERT_TRUE(decision.reply) << decision.whyNot;
  EXPECT_EQ(decision.reply->from, "alias@example.com");
  request.addresses.clear();
  EXPECT_EQ(DecideSieveVacation(message, environment, request).whyNot,
            "the account is not named in To, Cc or Bcc");
}

TEST_F(VSieveVacationTest, AFailedRunRemembersNoReply) {
  const VSieveTestMessage message(Message(""));
  EXPECT_EQ(run(message, 0,
                "require [\"vacation\", \"variables\"];\nvacation \"away\";\n"
                "set \"to\" \"nobody\";\nredirect \"${to}\";"),
            "line 4: redirect to an incorrect address \"nobody\"");
  EXPECT_EQ(memory_.size(), 0u);
  EXPECT_EQ(run(message, 1, "require \"vacation\";\nvacation \"away\";"),
            "reply to sender@example.org");
  EXPECT_EQ(memory_.size(), 1u);
}

TEST_F(VSieveVacationTest, RejectForbidsTheReply) {
  const VSieveTestMessage message(Message(""));
  EXPECT_EQ(run(message, 0,
                "require [\"vacation\", \"reject\"];\nreject \"no\";\n"
                "vacation \"away\";"),
            "line 3: reject cannot be combined with keep, fileinto, vacation or another reject");
  EXPECT_EQ(memory_.size(), 0u);
}

}  // namespace
