// Running Sieve scripts: the RFCs' examples over small messages, the match types and
// comparators, variables, flags, the rules that combine actions, and the limits.

#include "mailbox/VSieveInterpreter.h"

#include <atomic>
#include <string>

#include <gtest/gtest.h>

#include "mailbox/VSieveMatch.h"
#include "mailbox/VSieveTestSupport.h"
#include "mailbox/VSieveValidator.h"

namespace {

// A small message whose fields feed the cases below. It has a mixed-case From domain, a quoted
// display name holding a comma, a Subject in brackets, a numeric X-Priority and two Received
// fields. Lines end in a bare LF.
const char* const kMessage =
    "From: Wile Coyote <coyote@ACME.Example.COM>\n"
    "To: Road Runner <user@example.com>, \"Doe, J.\" <jd@example.net>\n"
    "Cc: team@example.org\n"
    "Subject: [acme-users] [fwd] version 1.0 is out\n"
    "List-ID: ACME users <acme-users@lists.example.org>\n"
    "X-Priority: 2\n"
    "Received: from a\n"
    "Received: from b\n"
    "Message-ID: <1@acme.example.com>\n"
    "\n"
    "Please check the missile coordinates.\n";

// "keep" / "fileinto:box" / "redirect:addr" ..., the implicit keep as "implicit".
std::string Describe(const VSieveOutcome& outcome) {
  // Actions are joined by single spaces in outcome order, so each expected string also checks the
  // order of actions, not only which ones were taken.
  std::string text;
  for (const VSieveAction& action : outcome.actions) {
    if (!text.empty()) {
      text += ' ';
    }
    switch (action.kind) {
      case VSieveAction::Kind::kKeep:
        text += action.implicit ? "implicit" : "keep";
        break;
      case VSieveAction::Kind::kFileinto:
        text += "fileinto:" + action.target;
        break;
      case VSieveAction::Kind::kRedirect:
        text += "redirect:" + action.target;
        break;
      case VSieveAction::Kind::kDiscard:
        text += "discard";
        break;
      case VSieveAction::Kind::kReject:
        text += "reject:" + action.target;
        break;
      case VSieveAction::Kind::kEreject:
        text += "ereject:" + action.target;
        break;
      case VSieveAction::Kind::kVacation:
        text += "vacation:" + action.target;
        break;
    }
    // Modifiers and flags follow the kind and target of their own action, so "fileinto:INBOX.From
    // Boss[\\Flagged]" ties the flag to that fileinto.
    if (action.copy) {
      text += "+copy";
    }
    if (action.create) {
      text += "+create";
    }
    for (const std::string& flag : action.flags) {
      text += "[" + flag + "]";
    }
  }
  // A run that fails still lists its actions before " error: ", so the expected strings show which
  // actions survive a fault, such as the lone "implicit".
  return outcome.error.empty() ? text : text + " error: " + outcome.error;
}

// Compiles and runs one script. A compile failure is reported by EXPECT_TRUE with the script and
// the status text, and an empty outcome is returned, so a case whose script does not compile
// already fails the test.
VSieveOutcome RunScript(const std::string& script, const VSieveMessage& message,
                        VSieveEnvironment environment = {}) {
  VResult<VSieveScript> compiled = VSieveValidator::Compile(script);
  EXPECT_TRUE(compiled.ok()) << script << "\n" << (compiled.ok() ? "" : compiled.status().text());
  if (!compiled.ok()) {
    return {};
  }
  // The default user address matches the To field of kMessage. A caller that sets its own
  // addresses keeps them.
  if (environment.userAddresses.empty()) {
    environment.userAddresses = {"user@example.com"};
  }
  return VSieveInterpreter::Run(compiled.value(), message, environment);
}

// One row of kRuns: a label for the failure output, a script, and the expected Describe() text.
struct RunCase {
  const char* where;
  const char* script;
  const char* actions;  // Describe() of the outcome
};

// Each label names the RFC and section that the case follows. The "${BAD${Company}" part of the
// expansion case runs as follows: the first "}" ends the name "BAD${Company", which is not a valid
// name, so "${" is copied and scanning resumes at "BAD", where "${Company}" expands to ACME. In
// the modifier case, ":upperfirst :lower" lowers the whole value first, giving "Jumbled letters".
const RunCase kRuns[] = {
    // RFC 5228.
    {"no script", "", "implicit"},
    {"3.1 if/elsif/else",
     "if header :contains \"from\" \"roadrunner\" { discard; }\n"
     "elsif header :contains [\"subject\"] [\"$$$\"] { discard; }\n"
     "else { redirect \"field@example.com\"; }",
     "redirect:field@example.com"},
    {"3.3 stop", "if header :contains \"from\" \"coyote\" { stop; }\ndiscard;", "implicit"},
    {"4.3 keep", "keep;", "keep"},
    {"4.5 discard", "discard;", "discard"},
    {"2.10.3 same mailbox once", "require \"fileinto\"; fileinto \"a\"; fileinto \"a\"; keep;",
     "fileinto:a keep"},
    {"5.1 address :domain", "if address :domain :is \"from\" \"acme.example.com\" { discard; }",
     "discard"},
    {"5.1 address :localpart", "if address :localpart :is \"to\" \"jd\" { discard; }", "discard"},
    {"5.1 address :all, quoted comma", "if address :is \"to\" \"jd@example.net\" { discard; }",
     "discard"},
    {"5.1 address not a header value", "if address :contains \"to\" \"Runner\" { discard; }",
     "implicit"},
    {"5.4 envelope",
     "require \"envelope\";\n"
     "if envelope :domain :is \"from\" \"example.org\" { discard; }",
     "discard"},
    {"5.5 exists", "if not exists [\"From\",\"Date\"] { discard; }", "discard"},
    {"5.5 exists all", "if exists [\"From\",\"To\"] { discard; }", "discard"},
    {"5.7 header any name any key",
     "if header :contains [\"X-None\", \"Cc\"] [\"nobody\", \"TEAM\"] { discard; }", "discard"},
    {"2.7.2 i;octet is exact",
     "if header :is :comparator \"i;octet\" \"Subject\" "
     "\"[ACME-USERS] [fwd] version 1.0 is out\" { discard; }",
     "implicit"},
    {"2.7.1 :matches with ? and escapes",
     "if header :matches \"x-priority\" \"?\" { if header :matches \"subject\" "
     "\"\\\\[acme-users\\\\]*\" { discard; } }",
     "discard"},
    {"5.7 empty key, field present", "if header :contains \"Cc\" \"\" { discard; }", "discard"},
    {"5.7 empty key, field absent", "if header :contains \"X-None\" \"\" { discard; }", "implicit"},
    {"2.7.3 :contains under i;octet",
     "if header :contains :comparator \"i;octet\" \"subject\" "
     "\"ACME\" { discard; }",
     "implicit"},
    {"2.7.3 :contains under i;ascii-casemap",
     "if header :contains \"subject\" \"ACME\" "
     "{ discard; }",
     "discard"},
    {"3.3 stop inside a block", "if true { if true { stop; } }\ndiscard;", "implicit"},
    {"2.10.2 discard then keep", "discard;\nkeep;", "discard keep"},
    {"5.9 size", "if size :over 100 { discard; }", "discard"},
    {"5.9 size under", "if size :under 100 { discard; }", "implicit"},
    {"5.2 allof", "if allof (true, header :contains \"subject\" \"1.0\") { discard; }", "discard"},
    {"5.3 anyof", "if anyof (false, false) { discard; }", "implicit"},
    // RFC 5229.
    {"5229 3.2 list id",
     "require [\"fileinto\", \"variables\"];\n"
     "if header :matches \"List-ID\" \"*<*@*\" {\n"
     "    fileinto \"INBOX.lists.${2}\"; stop;\n}",
     "fileinto:INBOX.lists.acme-users"},
    {"5229 3.2 subject",
     "require [\"fileinto\", \"variables\"];\n"
     "if header :matches \"Subject\" \"[*] *\" {\n"
     "    fileinto \"INBOX.lists.${1}/${2}\"; stop;\n}",
     "fileinto:INBOX.lists.acme-users/[fwd] version 1.0 is out"},
    {"5229 3.2 shortest first",
     "require [\"fileinto\", \"variables\"];\n"
     "if address :matches [\"To\", \"From\"] [\"coyote@**.com\"] {\n"
     "    fileinto \"INBOX.business.${2}${1}:${0}\"; stop;\n}",
     "fileinto:INBOX.business.ACME.Example:coyote@ACME.Example.COM"},
    {"5229 3 expansion",
     "require [\"fileinto\", \"variables\"];\n"
     "set \"company\" \"ACME\";\n"
     "fileinto \"${full}|${company}|${BAD${Company}|&%${}!|${doh!}|"
     "${President, ${Company} Inc.}\";",
     "fileinto:|ACME|${BADACME|&%${}!|${doh!}|${President, ACME Inc.}"},
    {"5229 4.1 modifiers",
     "require [\"fileinto\", \"variables\"];\n"
     "set \"a\" \"juMBlEd lETteRS\";\n"
     "set :length \"b\" \"${a}\"; fileinto \"${b}\";\n"
     "set :lower \"b\" \"${a}\"; fileinto \"${b}\";\n"
     "set :upperfirst \"b\" \"${a}\"; fileinto \"${b}\";\n"
     "set :upperfirst :lower \"b\" \"${a}\"; fileinto \"${b}\";\n"
     "set :quotewildcard \"b\" \"Rock*\"; fileinto \"${b}\";",
     "fileinto:15 fileinto:jumbled letters fileinto:JuMBlEd lETteRS fileinto:Jumbled letters "
     "fileinto:Rock\\*"},
    {"5229 5 string",
     "require \"variables\";\nset \"state\" \"${state} pending\";\n"
     "if string :matches \" ${state} \" \"* pending *\" { discard; }",
     "discard"},
    {"5229 3 text: with variables",
     "require [\"variables\", \"reject\"];\nset \"last_name\" \"Coyote\";\n"
     "reject text:\nDear ${LAST_NAME},\n.\n;",
     "reject:Dear Coyote,\r\n"},
    {"variables not required: no expansion", "require \"fileinto\";\nfileinto \"${1}\";",
     "fileinto:${1}"},
    // RFC 5232.
    {"5232 setflag then keep",
     "require \"imap4flags\";\nsetflag \"\\\\Seen\";\n"
     "addflag [\"\\\\Flagged\", \"\\\\seen\"];\n",
     "implicit[\\Seen][\\Flagged]"},
    {"5232 fileinto :flags",
     "require [\"imap4flags\", \"fileinto\", \"variables\"];\n"
     "if header :contains \"from\" \"coyote\" {\n"
     "    setflag \"flagvar\" \"\\\\Flagged\";\n"
     "    fileinto :flags \"${flagvar}\" \"INBOX.From Boss\";\n}",
     "fileinto:INBOX.From Boss[\\Flagged]"},
    {"5232 removeflag and hasflag",
     "require [\"imap4flags\", \"fileinto\"];\naddflag [\"A\", \"B\", \"C\"];\nremoveflag \"b\";\n"
     "if hasflag :is \"c\" { fileinto \"has-c\"; }\nif hasflag \"B\" { fileinto \"has-b\"; }",
     "fileinto:has-c[A][C]"},
    // RFC 5173.
    {"5173 raw", "require \"body\";\nif body :raw :contains \"MISSILE\" { discard; }", "discard"},
    {"5173 content text",
     "require [\"body\", \"fileinto\"];\n"
     "if body :content \"text\" :contains [\"missile\", \"coordinates\"] {\n"
     "    fileinto \"secrets\";\n}",
     "fileinto:secrets"},
    {"5173 content other type",
     "require \"body\";\n"
     "if body :content \"audio/mp3\" :contains \"\" { discard; }",
     "implicit"},
    // RFC 5231.
    {"5231 value lt",
     "require [\"relational\", \"comparator-i;ascii-numeric\"];\n"
     "if header :value \"lt\" :comparator \"i;ascii-numeric\" [\"x-priority\"] "
     "[\"3\"] { discard; }",
     "discard"},
    {"5231 count",
     "require [\"relational\", \"comparator-i;ascii-numeric\", \"fileinto\"];\n"
     "if header :count \"eq\" :comparator \"i;ascii-numeric\" \"received\" \"2\" "
     "{ fileinto \"two\"; }\n"
     "if address :count \"ge\" :comparator \"i;ascii-numeric\" [\"to\", \"cc\"] "
     "[\"3\"] { fileinto \"three\"; }",
     "fileinto:two fileinto:three"},
    {"5231 value casemap",
     "require [\"relational\", \"fileinto\"];\n"
     "if address :value \"gt\" :all :comparator \"i;ascii-casemap\" "
     "[\"from\"] [\"M\"] { fileinto \"N-Z\"; } else { fileinto \"A-M\"; }",
     "fileinto:A-M"},
    // RFC 5429, 3894, 5490.
    {"5429 ereject",
     "require [\"ereject\"];\n"
     "if address :is \"from\" \"coyote@acme.example.com\" {\n"
     "    ereject \"No birdseed\";\n}",
     "ereject:No birdseed"},
    {"3894 copy keeps the implicit keep",
     "require [\"copy\", \"fileinto\"];\n"
     "fileinto :copy \"incoming\";\n"
     "redirect :copy \"acme@example.com\";",
     "fileinto:incoming+copy redirect:acme@example.com+copy implicit"},
    {"5490 create", "require [\"fileinto\", \"mailbox\"];\nfileinto :create \"INBOX.folder\";",
     "fileinto:INBOX.folder+create"},
    // Faults at run time keep the message.
    {"reject with keep", "require \"reject\";\nkeep;\nreject \"no\";",
     "implicit error: line 3: reject cannot be combined with keep, fileinto, vacation or "
     "another reject"},
    {"reject with fileinto",
     "require [\"reject\", \"fileinto\"];\nreject \"no\";\n"
     "fileinto \"x\";",
     "implicit error: line 3: reject cannot be combined with keep, fileinto, vacation or "
     "another reject"},
    {"bad redirect",
     "require \"variables\";\nset \"to\" \"not an address\";\n"
     "redirect \"${to}\";",
     "implicit error: line 3: redirect to an incorrect address \"not an address\""},
};

// Every row runs against the same message with the default environment, so each row's outcome
// depends only on its script.
TEST(VSieveInterpreterTest, RunsTheRFCExamples) {
  const VSieveTestMessage message(kMessage);
  for (const RunCase& c : kRuns) {
    EXPECT_EQ(Describe(RunScript(c.script, message)), c.actions) << c.where;
  }
}

TEST(VSieveInterpreterTest, EnforcesTheLimits) {
  const VSieveTestMessage message(kMessage);
  // Redirects: four pass, the fifth fails the run; the same address twice counts once.
  std::string redirects;
  for (int i = 1; i <= 4; ++i) {
    redirects += "redirect \"r" + std::to_string(i) + "@example.com\";\n";
  }
  redirects += "redirect \"r1@example.com\";\n";
  EXPECT_EQ(Describe(RunScript(redirects, message)),
            "redirect:r1@example.com redirect:r2@example.com redirect:r3@example.com "
            "redirect:r4@example.com");
  EXPECT_EQ(Describe(RunScript(redirects + "redirect \"r5@example.com\";", message)),
            "implicit error: line 6: more than 4 redirects");
  // Actions.
  VSieveEnvironment few;
  few.limits.actionsMax = 3;
  EXPECT_EQ(Describe(RunScript("require \"fileinto\";\nfileinto \"a\";\nfileinto \"b\";\n"
                               "fileinto \"c\";\nfileinto \"d\";",
                               message, few)),
            "implicit error: line 5: more than 3 actions");
  // Steps: a key that would take the naive matcher forever stays within the budget, and a
  // long loop of tests is stopped.
  VSieveEnvironment small;
  small.limits.stepsMax = 5000;
  std::string many = "if anyof (";
  for (int i = 0; i < 500; ++i) {
    many += std::string(i == 0 ? "" : ", ") + "header :contains \"subject\" \"zzz\"";
  }
  many += ") { discard; }";
  EXPECT_EQ(Describe(RunScript(many, message, small)),
            "implicit error: line 1: the script ran too long (more than 5000 steps)");
}

TEST(VSieveInterpreterTest, HeaderLookupsCountAgainstTheBudget) {
  // Each name looked up costs a step, and each field found one more: a test of many names
  // over a large header is stopped by the budget instead of running unseen.
  const VSieveTestMessage message(kMessage);
  std::string present;
  std::string missing;
  for (int i = 0; i < 90; ++i) {
    present += std::string(i == 0 ? "" : ", ") + "\"to\"";
    missing += std::string(i == 0 ? "" : ", ") + "\"x-missing-" + std::to_string(i) + "\"";
  }
  // Each case gives the exact budget at which the run turns from failing to passing, so any change
  // in how lookups are counted shows up here.
  struct Case {
    std::string script;
    std::uint64_t failsAt;  // the largest budget too small for it
    const char* actions;    // within one step more
  };
  // The first case costs 1 + 1 + 90 × 2 + 1 = 183 steps. A budget of 182 fails and 183 discards.
  const Case cases[] = {
      // if, exists, 90 lookups of one field each, discard
      {"if exists [" + present + "] { discard; }", 182, "discard"},
      {"if header :contains [" + missing + "] \"zzz\" { discard; }", 91, "implicit"},
      {"if not exists \"received\" { discard; }", 5, "implicit"},  // two fields found
  };
  for (const Case& c : cases) {
    VSieveEnvironment budget;
    budget.limits.stepsMax = c.failsAt;
    EXPECT_EQ(Describe(RunScript(c.script, message, budget)),
              "implicit error: line 1: the script ran too long (more than " +
                  std::to_string(c.failsAt) + " steps)")
        << c.script;
    // One step more must be enough. Together with the failing run above, this fixes the cost of
    // each script exactly.
    budget.limits.stepsMax = c.failsAt + 1;
    EXPECT_EQ(Describe(RunScript(c.script, message, budget)), c.actions) << c.script;
  }
}

// The script has 1000 tests followed by a fileinto, so the outcome shows whether the run reached
// its end.
TEST(VSieveInterpreterTest, AStopOrTheClockEndsTheRunAndKeepsTheMessage) {
  const VSieveTestMessage message(kMessage);
  std::string script;
  for (int i = 0; i < 1000; ++i) {
    script += "if header :contains \"subject\" \"zzz\" { discard; }\n";
  }
  script += "fileinto \"done\";\n";
  script = "require \"fileinto\";\n" + script;
  // Unhurried and not stopped, the whole script runs.
  std::int64_t now = 0;
  VSieveEnvironment environment;
  // The clock never moves, so the time limit is never reached and only the stop flag or the budget
  // could end the run.
  environment.clockMilliseconds = [&now] { return now; };
  EXPECT_EQ(Describe(RunScript(script, message, environment)), "fileinto:done");

  // The flag is already set before the run starts, so the run stops at its first check and keeps
  // the message.
  std::atomic<bool> stopping{true};
  VSieveEnvironment stopped;
  stopped.stopFlag = &stopping;
  EXPECT_EQ(Describe(RunScript(script, message, stopped)),
            "implicit error: line 1: stopped: the server is stopping");

  // A clock that moves a second at every reading passes the 10 s limit at the eleventh.
  VSieveEnvironment slow;
  // Each reading moves the clock on by one second, so the line where the run ends depends on how
  // often the interpreter reads the clock.
  slow.clockMilliseconds = [&now] { return now += 1000; };
  const std::string outcome = Describe(RunScript(script, message, slow));
  // rfind with position 0 tests for a prefix. Only the prefix and the suffix are checked, because
  // the line number depends on when the clock is read.
  EXPECT_EQ(outcome.rfind("implicit error: line ", 0), 0u) << outcome;
  EXPECT_NE(outcome.find(": the script ran too long (more than 10000 ms)"), std::string::npos)
      << outcome;
}

// The matcher is driven directly, with its own step counter and limit, and no interpreter takes
// part.
TEST(VSieveInterpreterTest, AComparisonStopsAtTheStepBudget) {
  // One long value against one long key must not run far past the budget before the run
  // looks at it again.
  const std::string value(200'000, 'a');
  // The key never occurs in the value, because of its final 'b'. For :matches it is prefixed with
  // "*", so the whole value must be scanned for that suffix.
  const std::string key = std::string(300, 'a') + "b";
  for (const VSieveMatchType type : {VSieveMatchType::kContains, VSieveMatchType::kMatches}) {
    std::uint64_t steps = 0;
    VSieveMatcher matcher;
    matcher.type = type;
    matcher.steps = &steps;
    matcher.stepsMax = 10'000;
    EXPECT_FALSE(matcher.matches(value, type == VSieveMatchType::kMatches ? "*" + key : key));
    // The run may pass the limit by at most about one key length: 10000 + 301 + 2 = 10303.
    EXPECT_LT(steps, 10'000u + key.size() + 2) << static_cast<int>(type);
  }
}

// No step limit is set here. The counter only measures how much work the matcher does.
TEST(VSieveInterpreterTest, WildcardsStayLinear) {
  std::uint64_t steps = 0;
  VSieveMatcher matcher;
  matcher.type = VSieveMatchType::kMatches;
  matcher.steps = &steps;
  const std::string value(3000, 'a');
  // There are eight stars and a final "b" over 3000 'a's, which would make a backtracking matcher
  // try vast numbers of splits. The bound allows 20 × 3000 × 18 = 1,080,000 steps.
  EXPECT_FALSE(matcher.matches(value, "*a*a*a*a*a*a*a*a*b"));
  EXPECT_LT(steps, 20u * value.size() * 18u);
  std::vector<std::string> captures;
  EXPECT_TRUE(matcher.matches("abcXdefXghi", "*X*", &captures));
  // Capture 0 is the whole value. The first "*" takes the shortest text before an "X", and the
  // second takes the rest, including the second X.
  EXPECT_EQ(captures, (std::vector<std::string>{"abcXdefXghi", "abc", "defXghi"}));
  // In the C++ literal, "a\\?b" is the pattern a\?b, where the escaped "?" matches only a literal
  // question mark.
  EXPECT_TRUE(matcher.matches("a?b", "a\\?b"));
  EXPECT_FALSE(matcher.matches("axb", "a\\?b"));
  // "*" matches the empty value, while "?" needs exactly one character.
  EXPECT_TRUE(matcher.matches("", "*"));
  EXPECT_FALSE(matcher.matches("", "?"));
}

// The numeric comparator is used with the :value match type and the "lt" relation.
TEST(VSieveInterpreterTest, NumericComparatorTreatsNonDigitsAsInfinity) {
  VSieveMatcher matcher;
  matcher.comparator = VSieveComparator::kAsciiNumeric;
  matcher.type = VSieveMatchType::kValue;
  matcher.relation = VSieveRelation::kLT;
  // Leading zeros do not count, so 9 < 10.
  EXPECT_TRUE(matcher.matches("0009", "10"));
  // Both numbers are beyond 64 bits and still compare correctly by their digits.
  EXPECT_TRUE(matcher.matches("99999999999999999999998", "99999999999999999999999"));
  // A value with no leading digit counts as positive infinity, so 5 < "abc", and "abc" is not less
  // than 5.
  EXPECT_TRUE(matcher.matches("5", "abc"));
  EXPECT_FALSE(matcher.matches("abc", "5"));
  matcher.type = VSieveMatchType::kIs;
  // Two non-numeric strings are both positive infinity, so :is finds them equal.
  EXPECT_TRUE(matcher.matches("x", "y"));  // both positive infinity
}

}  // namespace
