// The script the user page writes: a table from the form's state to the script, every script
// accepted by the Sieve checker and run over messages to see it act, hostile form text that
// stays text, the checks of the form, and the state file's round trip.

#include "accounts/VUserRules.h"

#include <string>

#include <gtest/gtest.h>

#include "mailbox/VSieveInterpreter.h"
#include "mailbox/VSieveTestSupport.h"
#include "mailbox/VSieveValidator.h"

namespace {

// The first line of every generated script, equal to the one script() writes.
const std::string kHeader = "# Made by the account's own page; saving the page replaces it.\r\n";

// Rules with only the reply on (subject "Away", text "Back soon."). An empty first or last day
// means no bound on that side.
VUserRules Vacation(std::string first, std::string last) {
  VUserRules rules;
  rules.vacationOn = true;
  rules.vacationSubject = "Away";
  rules.vacationText = "Back soon.";
  rules.vacationFirstDay = std::move(first);
  rules.vacationLastDay = std::move(last);
  return rules;
}

// Rules with only a forward. `keep` chooses between redirect :copy and a redirect followed by
// stop.
VUserRules Forward(bool keep) {
  VUserRules rules;
  rules.forwardTo = "me@elsewhere.example";
  rules.forwardKeep = keep;
  return rules;
}

VUserRules Filters(std::vector<VUserRules::Filter> filters) {
  VUserRules rules;
  rules.filters = std::move(filters);
  return rules;
}

// The actions of the script of `rules` over `message` at `now` (UTC), as text.
std::string Actions(const VUserRules& rules, const std::string& message, std::int64_t now = 0) {
  // Compiled with the same validator Save uses. A refused script comes back as text, so the
  // failing comparison shows the reason.
  VResult<VSieveScript> compiled = VSieveValidator::Compile(rules.script());
  if (!compiled.ok()) {
    return "refused: " + compiled.status().text();
  }
  // The memory is new on each call, so no earlier reply is remembered and a due reply is not held
  // back.
  VSieveTestVacationMemory memory;
  VSieveEnvironment environment;
  environment.userAddresses = {"user@example.com"};
  environment.now = now;
  // A zone of zero minutes makes currentdate the UTC day of `now`.
  environment.zoneMinutes = 0;
  environment.vacationMemory = &memory;
  const VSieveTestMessage parsed(message);
  const VSieveOutcome outcome = VSieveInterpreter::Run(compiled.value(), parsed, environment);
  std::string text;
  // Actions are joined by single spaces in the outcome's order. A vacation shows as subject|text,
  // and any other kind becomes "other" so an unexpected action still fails the comparison.
  for (const VSieveAction& action : outcome.actions) {
    text += text.empty() ? "" : " ";
    switch (action.kind) {
      case VSieveAction::Kind::kFileinto:
        text += "fileinto:" + action.target;
        break;
      case VSieveAction::Kind::kRedirect:
        text += "redirect:" + action.target + (action.copy ? "+copy" : "");
        break;
      case VSieveAction::Kind::kVacation:
        text += "vacation:" + action.vacation.subject + "|" + action.vacation.reason;
        break;
      case VSieveAction::Kind::kKeep:
        text += "keep";
        break;
      default:
        text += "other";
        break;
    }
  }
  return outcome.error.empty() ? text : text + " error: " + outcome.error;
}

TEST(VUserRulesTest, FormStateToScript) {
  const struct {
    const char* what;
    VUserRules rules;
    std::string script;
  } cases[] = {
      {"nothing set", VUserRules(), kHeader},
      {"vacation without days", Vacation("", ""),
       kHeader + "require [\"vacation\"];\r\n"
                 "vacation :days 7 :subject \"Away\" \"Back soon.\";\r\n"},
      {"vacation from a day", Vacation("2026-07-01", ""),
       kHeader + "require [\"vacation\", \"date\", \"relational\"];\r\n"
                 "if currentdate :value \"ge\" \"date\" \"2026-07-01\" {\r\n"
                 "  vacation :days 7 :subject \"Away\" \"Back soon.\";\r\n}\r\n"},
      {"vacation between days", Vacation("2026-07-01", "2026-07-14"),
       kHeader + "require [\"vacation\", \"date\", \"relational\"];\r\n"
                 "if allof (currentdate :value \"ge\" \"date\" \"2026-07-01\",\r\n"
                 "          currentdate :value \"le\" \"date\" \"2026-07-14\") {\r\n"
                 "  vacation :days 7 :subject \"Away\" \"Back soon.\";\r\n}\r\n"},
      {"forward keeping a copy", Forward(true),
       kHeader + "require [\"copy\"];\r\nredirect :copy \"me@elsewhere.example\";\r\n"},
      {"forward only", Forward(false), kHeader + "redirect \"me@elsewhere.example\";\r\nstop;\r\n"},
      {"two filters", Filters({{"From", "boss", "Work"}, {"Subject", "[list]", "Lists/acme"}}),
       kHeader +
           "require [\"fileinto\"];\r\n"
           "if header :contains \"from\" \"boss\" {\r\n  fileinto \"Work\";\r\n  stop;\r\n}\r\n"
           "if header :contains \"subject\" \"[list]\" {\r\n  fileinto \"Lists/acme\";\r\n"
           "  stop;\r\n}\r\n"},
  };
  // Each case must pass check() (script() is only meant for checked rules), match the script text
  // byte for byte and compile.
  for (const auto& c : cases) {
    EXPECT_TRUE(c.rules.check().ok()) << c.what;
    EXPECT_EQ(c.rules.script(), c.script) << c.what;
    VResult<VSieveScript> compiled = VSieveValidator::Compile(c.rules.script());
    EXPECT_TRUE(compiled.ok()) << c.what << ": " << (compiled.ok() ? "" : compiled.status().text());
  }
}

// The scripts do what the page says, together: the reply within its days, the forward, the
// first matching rule, and nothing left behind when the forward keeps no copy.
TEST(VUserRulesTest, ScriptsActAsThePageSays) {
  VUserRules all = Vacation("2026-07-01", "2026-07-14");
  all.forwardTo = "me@elsewhere.example";
  all.filters = {{"To", "team@", "Team"}, {"From", "boss", "Work"}};
  const std::string fromBoss = "From: The Boss <boss@example.com>\nTo: user@example.com\n\nhi\n";
  const std::string other = "From: a@example.org\nTo: user@example.com\nSubject: hello\n\nhi\n";
  // Noon UTC, so the day is the same in any zone near UTC; July 15th falls one day after the last
  // day.
  constexpr std::int64_t kJuly5th = 1783252800;   // 2026-07-05 12:00 UTC
  constexpr std::int64_t kJuly15th = 1784116800;  // 2026-07-15 12:00 UTC
  // Within the days, the reply comes first, then the forward with a copy, then the first matching
  // rule. The To rule does not match, so the From rule files into "Work".
  EXPECT_EQ(Actions(all, fromBoss, kJuly5th),
            "vacation:Away|Back soon. redirect:me@elsewhere.example+copy fileinto:Work");
  // After the last day there is no reply, and no rule matches this message, so the implicit keep
  // remains.
  EXPECT_EQ(Actions(all, other, kJuly15th), "redirect:me@elsewhere.example+copy keep");
  all.forwardKeep = false;
  // Without the copy, the stop after the redirect keeps the "Work" rule from filing the message.
  EXPECT_EQ(Actions(all, fromBoss, kJuly15th), "redirect:me@elsewhere.example");
  EXPECT_EQ(Actions(all, "From: x@example.org\nTo: team@example.com\n\nhi\n", kJuly5th),
            "redirect:me@elsewhere.example");
  // Letter case does not matter in a rule's text.
  EXPECT_EQ(Actions(Filters({{"Subject", "HELLO", "Greetings"}}), other), "fileinto:Greetings");
}

// Quotes, backslashes, wildcards, line ends and Sieve syntax typed into the form stay text:
// the script still compiles, matches the text literally and does nothing else.
TEST(VUserRulesTest, HostileTextStaysText) {
  // Each text tries to end the quoted string, leave a backslash open, use wildcards or variables,
  // close a block, or start a multi-line text: string.
  const std::string hostileTexts[] = {
      "\"; discard; if true { \"", "back\\slash\\", "star * and ? wildcards",
      "${variable} and \\\"",      "} discard; #",  "text: multi\r\n.\r\ndiscard;",
  };
  for (const std::string& hostile : hostileTexts) {
    VUserRules rules;
    rules.vacationOn = true;
    // The subject, a rule's text and its folder must each be one line, so a text with line ends is
    // used only as the reply.
    rules.vacationSubject = hostile.find('\n') == std::string::npos ? hostile : "s";
    rules.vacationText = hostile;
    if (hostile.find('\n') == std::string::npos) {
      rules.filters = {{"Subject", hostile, hostile}};
    }
    ASSERT_TRUE(rules.check().ok()) << hostile;
    // The subject holds the hostile text between "x" and "y", so :contains must find it literally
    // inside.
    const std::string matching =
        "From: a@example.org\nTo: user@example.com\nSubject: x" +
        (hostile.find('\n') == std::string::npos ? hostile : std::string()) + "y\n\nhi\n";
    // With a rule, the message is filed into a folder named exactly the hostile text; without one,
    // the implicit keep remains.
    const std::string expectedFiling =
        rules.filters.empty() ? std::string("keep") : "fileinto:" + hostile;
    EXPECT_EQ(Actions(rules, matching),
              "vacation:" + rules.vacationSubject + "|" + hostile + " " + expectedFiling)
        << hostile;
    if (!rules.filters.empty()) {
      // "*" and "?" are no wildcards for :contains: another subject does not match.
      EXPECT_EQ(
          Actions(
              rules,
              "From: a@example.org\nTo: user@example.com\nSubject: star X and Y wildcards\n\nhi\n"),
          "vacation:" + rules.vacationSubject + "|" + hostile + " keep")
          << hostile;
    }
  }
  // A line end typed into the reply becomes the script's CRLF, whatever the browser sent.
  VUserRules lines = Vacation("", "");
  // An LF, a CR and a CRLF each become one CRLF in the reply.
  lines.vacationText = "one\ntwo\rthree\r\nfour";
  EXPECT_EQ(Actions(lines, "From: a@example.org\nTo: user@example.com\n\nhi\n"),
            "vacation:Away|one\r\ntwo\r\nthree\r\nfour keep");
}

// The fault texts are compared word for word because the page shows them to the owner.
TEST(VUserRulesTest, ChecksTheForm) {
  const struct {
    const char* what;
    VUserRules rules;
    const char* fault;
  } cases[] = {
      {"reply without text",
       [] {
         VUserRules r = Vacation("", "");
         r.vacationText = " \r\n";
         return r;
       }(),
       "A vacation reply needs a text."},
      {"day not a date", Vacation("2026-7-1", ""), "The first day must be a date like 2026-07-01."},
      {"day not in the calendar", Vacation("", "2026-02-29"),
       "The last day must be a date like 2026-07-01."},
      {"days reversed", Vacation("2026-07-14", "2026-07-01"),
       "The last day of the vacation comes before its first day."},
      {"subject on two lines",
       [] {
         VUserRules r = Vacation("", "");
         // A header line smuggled into the subject is refused as more than one line.
         r.vacationSubject = "a\r\nBcc: x@example.com";
         return r;
       }(),
       "The subject of the reply must be one line of text."},
      {"forward not an address",
       [] {
         VUserRules r;
         r.forwardTo = "nobody";
         return r;
       }(),
       "The forwarding address is not a mail address (name@domain)."},
      {"rule on another field", Filters({{"Cc", "x", "Y"}}),
       "A filter rule looks at From, To or Subject."},
      {"rule without text", Filters({{"From", "", "Y"}}),
       "A filter rule needs a text to look for."},
      {"rule without folder", Filters({{"From", "x", ""}}), "A filter rule needs a folder."},
      {"text not UTF-8", Filters({{"From", "\xC3(", "Y"}}),
       "The text of a filter rule must be one line of text."},
  };
  for (const auto& c : cases) {
    const VStatus status = c.rules.check();
    ASSERT_FALSE(status.ok()) << c.what;
    EXPECT_EQ(status.text(), c.fault) << c.what;
  }
  // 2028 divides by 4; 2100 divides by 100 but not by 400.
  EXPECT_TRUE(VUserRules::IsDay("2028-02-29"));
  EXPECT_FALSE(VUserRules::IsDay("2100-02-29"));
}

TEST(VUserRulesTest, StateFileRoundTrip) {
  // Non-default values throughout (quotes and a CRLF in the text, forwardKeep false, two rules)
  // show that each field survives the round trip.
  VUserRules rules = Vacation("2026-07-01", "");
  rules.vacationText = "line one\r\nline \"two\"";
  rules.forwardTo = "me@elsewhere.example";
  rules.forwardKeep = false;
  rules.filters = {{"From", "boss", "Work"}, {"To", "list", "Lists"}};
  EXPECT_EQ(VUserRules::FromSettings(rules.toSettings()), rules);
  // An empty or foreign file gives the defaults; a broken filter entry is skipped.
  EXPECT_EQ(VUserRules::FromSettings(VSettings()), VUserRules());
  VSettings odd = rules.toSettings();
  // Only the filter list is replaced, with a text in place of a dictionary. That entry is skipped,
  // leaving no rules.
  odd.set("Filters", VSettingsArray{VSettingsValue("not a dictionary")});
  EXPECT_TRUE(VUserRules::FromSettings(odd).filters.empty());
}

}  // namespace
