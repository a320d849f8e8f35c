// The vacation reply: the checks of RFC 5230 sections 4.5 to 4.7 and 5 against a clock the
// test moves, and the reply's fields.

#include "mailbox/VSieveVacation.h"

#include <string>

#include <gtest/gtest.h>

#include "mailbox/VSieveInterpreter.h"
#include "mailbox/VSieveTestSupport.h"
#include "mailbox/VSieveValidator.h"

namespace {

// One day in seconds, used to move the test clock to the edges of the :days period.
constexpr std::int64_t kDay = 86400;

const char* const kScript =
    "require \"vacation\";\n"
    "vacation :days 3 :addresses \"alias@example.com\" \"I am away.\";\n";

std::string Message(const std::string& extra, const std::string& to = "user@example.com") {
  return "From: Ann <ann@example.org>\nTo: " + to + "\nSubject: Lunch?\n" + extra +
         "Message-ID: <42@example.org>\n\nHi\n";
}

// Each run copies environment_, then sets the account address, the clock and the shared memory_.
// Memory therefore carries over between runs within one test, while the run's clock does not.
class VSieveVacationTest : public ::testing::Test {
 protected:
  // The vacation action of a run at `now`, or the note why there is none.
  std::string run(const VSieveMessage& message, std::int64_t now,
                  const std::string& script = kScript) {
    // Compiles through the validator first, as a stored script would be, so that faults in the
    // test scripts themselves show up.
    VResult<VSieveScript> compiled = VSieveValidator::Compile(script);
    EXPECT_TRUE(compiled.ok()) << script;
    VSieveEnvironment environment = environment_;
    environment.userAddresses = {"user@example.com"};
    environment.now = now;
    environment.vacationMemory = &memory_;
    // The interpreter records a reply in memory_ only after a run succeeds, so run() sees the same
    // memory that later runs will read.
    const VSieveOutcome outcome = VSieveInterpreter::Run(compiled.value(), message, environment);
    notes_ = outcome.notes;
    for (const VSieveAction& action : outcome.actions) {
      if (action.kind == VSieveAction::Kind::kVacation) {
        reply_ = action.vacation;
        return "reply to " + action.target;
      }
    }
    // With no vacation action, the first note explains why no reply was made. When there are no
    // notes, the run's error text is returned instead.
    return outcome.notes.empty() ? outcome.error : outcome.notes.front();
  }

  // Tests set callbacks and the authserv id here before calling run(). Only the fields that run()
  // overwrites are fixed.
  VSieveEnvironment environment_;  // what run() starts from
  VSieveTestVacationMemory memory_;
  VSieveVacationReply reply_;
  std::vector<std::string> notes_;  // of the last run
};

// The first reply is made at start. Start + 3 days - 1 second is still inside the period, and
// start + 3 days is the first moment outside it, since the comparison is a strict "<".
TEST_F(VSieveVacationTest, RepliesOncePerSenderPerPeriod) {
  const VSieveTestMessage message(Message(""));
  const std::int64_t start = 1'700'000'000;
  EXPECT_EQ(run(message, start), "reply to sender@example.org");
  // Not the sender's subject: a fixed text when the script gives none.
  EXPECT_EQ(reply_.subject, "Automatic reply");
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

// Without :handle, the handle is a hash of the reason, subject, :from and :mime, so a new text
// replies again. With the same :handle "h", a new text is refused for the default period, which
// these runs show as 7 days.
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

// Both runs happen at time 0 and still both reply, because their texts differ and so do their
// default handles.
TEST_F(VSieveVacationTest, DaysAreKeptWithinTheLimits) {
  const VSieveTestMessage message(Message(""));
  EXPECT_EQ(run(message, 0,
                "require \"vacation\";\nvacation :days 0 :from \"Me <USER@example.com>\" "
                ":subject \"Away\" :mime \"x\";"),
            "reply to sender@example.org");
  // A :days of 0 is raised to the minimum, which the test expects to be 1.
  EXPECT_EQ(reply_.days, 1);
  EXPECT_EQ(reply_.from, "\"Me\" <USER@example.com>");
  EXPECT_EQ(reply_.subject, "Away");
  EXPECT_TRUE(reply_.mime);
  EXPECT_EQ(run(message, 0, "require \"vacation\";\nvacation :days 1000 \"y\";"),
            "reply to sender@example.org");
  // A :days of 1000 is lowered to the maximum, which the test expects to be 90.
  EXPECT_EQ(reply_.days, 90);
}

struct NoReplyCase {
  const char* what;
  std::string message;
  const char* sender;
  const char* note;
};

// Each case is refused before the memory is written, so all of them can run at time 0 and memory_
// stays empty.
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
  // The case's name is printed with a failing expectation, so the failing case can be told apart.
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

// Every :from form in the table is run through DecideSieveVacation. The reply's From: must be
// rebuilt from the parsed address, or fall back to the account's address with a note.
TEST_F(VSieveVacationTest, RepliesFromFromOnlyWhenTheAccountMaySendAsIt) {
  // The account may send as its own address and a SendAs address; :addresses name the
  // account's aliases for the recipient check, but never make an address one to send as.
  environment_.maySendAs = [](std::string_view address) {
    // Only these two addresses may be sent as. The alias from :addresses is not among them.
    return SieveLower(address) == "user@example.com" || SieveLower(address) == "sales@example.com";
  };
  struct Case {
    const char* from;
    const char* field;  // the reply's From:; the account's address means :from was not taken
  };
  const Case cases[] = {
      {"user@example.com", "user@example.com"},
      {"User Name <user@example.com>", "\"User Name\" <user@example.com>"},
      {"\"Sales, \\\"Team\\\"\" <SALES@example.com>",
       "\"Sales, \\\"Team\\\"\" <SALES@example.com>"},
      {"<sales@example.com>", "<sales@example.com>"},
      {"CEO <ceo@other.test>", "user@example.com"},
      {"alias@example.com", "user@example.com"},  // in :addresses
      {"user@example.com, ceo@other.test", "user@example.com"},
      {"<@example.com:ceo@other.test>", "user@example.com"},
      {"ceo@other.test <user@example.com>", "user@example.com"},  // a name that is an address
      {"user@example.com (ceo@other.test)", "user@example.com"},
      {"Team: user@example.com;", "user@example.com"},
      {"user", "user@example.com"},
  };
  const VSieveTestMessage message(Message(""));
  std::int64_t now = 0;
  // Each case runs 100 days after the previous one, longer than any clamped period. The memory
  // therefore never blocks a reply, and only :from decides what is expected.
  for (const Case& c : cases) {
    std::string quoted;
    // Escapes quotes and backslashes so that the :from text fits inside a Sieve quoted string.
    for (const char* p = c.from; *p != '\0'; ++p) {
      if (*p == '"' || *p == '\\') {
        quoted += '\\';
      }
      quoted += *p;
    }
    now += 100 * kDay;
    EXPECT_EQ(run(message, now,
                  "require \"vacation\";\nvacation :addresses \"alias@example.com\" :from \"" +
                      quoted + "\" \"away\";"),
              "reply to sender@example.org")
        << c.from;
    EXPECT_EQ(reply_.from, c.field) << c.from;
    // A note is expected exactly when the reply fell back to the account's address although :from
    // named something else.
    const bool replaced =
        std::string(c.field) == "user@example.com" && std::string(c.from) != "user@example.com";
    EXPECT_EQ(notes_.size(), replaced ? 1u : 0u) << c.from;
    if (replaced && !notes_.empty()) {
      EXPECT_NE(notes_[0].find("is not an address of the account; the reply comes from "
                               "user@example.com"),
                std::string::npos)
          << notes_[0];
    }
  }
}

TEST_F(VSieveVacationTest, LiteralFromIsCheckedBeforeTheScriptIsStored) {
  const auto maySendAs = [](std::string_view address) {
    return SieveLower(address) == "user@example.com";
  };
  struct Case {
    const char* script;
    const char* fault;  // empty: accepted
  };
  // A :from inside an if block is still found, because CheckVacationFrom descends into blocks. The
  // "${from}" text is skipped only when "variables" is required; otherwise it is checked literally
  // and refused.
  const Case cases[] = {
      {"require \"vacation\";\nvacation :from \"User <user@example.com>\" \"x\";", ""},
      {"require \"vacation\";\nvacation \"x\";", ""},
      {"require \"vacation\";\nif true {\n  vacation :from \"CEO <ceo@other.test>\" \"x\";\n}",
       "line 3: vacation :from \"CEO <ceo@other.test>\" is not one address this account may "
       "send as (its own, or one of its SendAs addresses)"},
      {"require \"vacation\";\nvacation :from \"a@example.com, user@example.com\" \"x\";",
       "line 2: vacation :from \"a@example.com, user@example.com\" is not one address"},
      // Made by variables: known only when the script runs, and checked then.
      {"require [\"vacation\", \"variables\"];\nvacation :from \"${from}\" \"x\";", ""},
      {"require \"vacation\";\nvacation :from \"${from}\" \"x\";", "line 2: vacation :from"},
  };
  for (const Case& c : cases) {
    const VResult<VSieveScript> compiled = VSieveValidator::Compile(c.script);
    ASSERT_TRUE(compiled.ok()) << c.script;
    const VStatus checked = CheckSieveVacationFrom(compiled.value(), maySendAs);
    if (std::string(c.fault).empty()) {
      EXPECT_TRUE(checked.ok()) << c.script << ": " << checked.text();
    } else {
      ASSERT_FALSE(checked.ok()) << c.script;
      // rfind with position 0 tests whether the fault text starts with the expected prefix.
      EXPECT_EQ(checked.text().rfind(c.fault, 0), 0u) << checked.text();
    }
  }
}

// A fail from our own authserv id blocks the reply. A fail from another host, or the absence of
// the field, does not.
TEST_F(VSieveVacationTest, NoReplyWhenOurChecksFoundTheSenderForged) {
  environment_.authservID = "mx.example.com";
  struct Case {
    const char* results;
    bool replied;
  };
  const Case cases[] = {
      {"Authentication-Results: mx.example.com; spf=fail smtp.mailfrom=sender@example.org\n",
       false},
      {"Authentication-Results: mx.example.com; spf=softfail\n", false},
      {"Authentication-Results: mx.example.com; spf=pass; dkim=none; dmarc=fail\n", false},
      {"Authentication-Results: mx.example.com; spf=pass; dmarc=pass\n", true},
      {"Authentication-Results: relay.example.org; spf=fail\n", true},  // not ours
      {"", true},
  };
  std::int64_t now = 0;
  for (const Case& c : cases) {
    now += 100 * kDay;
    // The Authentication-Results field is placed in front of the built message. An empty string
    // leaves the message without the field.
    const VSieveTestMessage message(c.results + Message(""));
    const std::string outcome = run(message, now);
    EXPECT_EQ(outcome == "reply to sender@example.org", c.replied) << c.results << outcome;
    if (!c.replied) {
      EXPECT_EQ(outcome.rfind("line 2: no vacation reply: the return path sender@example.org is "
                              "likely forged: our ",
                              0),
                0u)
          << outcome;
    }
  }
}

// admitReply counts its calls. The list message is refused before the budget is asked, and a
// refusal by the budget leaves no memory entry.
TEST_F(VSieveVacationTest, TheBudgetIsAskedLastAndARefusalIsNotRemembered) {
  int asked = 0;
  bool room = true;
  environment_.admitReply = [&asked, &room] {
    ++asked;
    return room ? VStatus::OK() : VStatus::Error("daily limit of automatic replies reached");
  };
  const VSieveTestMessage listMail(Message("List-Id: <x.example.org>\n"), "ann@example.org");
  EXPECT_NE(run(listMail, 0), "reply to ann@example.org");
  EXPECT_EQ(asked, 0) << "no reply was due: nothing is counted";
  const VSieveTestMessage message(Message(""), "ann@example.org");
  room = false;
  EXPECT_EQ(run(message, 0), "line 2: no vacation reply: daily limit of automatic replies reached");
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(memory_.size(), 0u) << "a refused reply is not remembered";
  room = true;
  // The run at time 1 gets a reply and is recorded. At time 2 the memory refuses first, so the
  // budget is asked only twice in total.
  EXPECT_EQ(run(message, 1), "reply to ann@example.org");
  EXPECT_EQ(run(message, 2),
            "line 2: no vacation reply: already replied to ann@example.org "
            "within 3 days");
  EXPECT_EQ(asked, 2);
}

// The redirect fails at run time because "${to}" becomes "nobody". The vacation action before it
// is not remembered, so the next run still replies.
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

// The interpreter rejects the combination at the vacation line, and the failed run leaves memory_
// empty.
TEST_F(VSieveVacationTest, RejectForbidsTheReply) {
  const VSieveTestMessage message(Message(""));
  EXPECT_EQ(run(message, 0,
                "require [\"vacation\", \"reject\"];\nreject \"no\";\n"
                "vacation \"away\";"),
            "line 3: reject cannot be combined with keep, fileinto, vacation or another reject");
  EXPECT_EQ(memory_.size(), 0u);
}

}  // namespace
