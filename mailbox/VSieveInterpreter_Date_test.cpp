// The "date" extension's date and currentdate tests: RFC 5260's own examples run at chosen
// moments, every date part against the C library's calendar, the dates of header fields in
// their own and other zones, and the faults the checker refuses.

#include "mailbox/VSieveInterpreter.h"

#include <time.h>

#include <string>

#include <gtest/gtest.h>

#include "mailbox/VSieveTestSupport.h"
#include "mailbox/VSieveValidator.h"

namespace {

// The RFC's moment: 19:34:56 UTC is 12:34:56 in the zone -0700 used by most cases below.
constexpr std::int64_t kAugust4th2005 = 1123184096;  // 2005-08-04 19:34:56 UTC

// The actions of a run as "fileinto:box", "vacation:text" or "keep", space-separated.
std::string Actions(const std::string& script, std::int64_t now, int zoneMinutes,
                    const std::string& messageText =
                        "From: boss@example.com\nTo: user@example.com\nSubject: hi\n\nbody\n") {
  // A script the checker refuses comes back as "refused: " and the checker's text, so a wrong case
  // shows that text in the failed comparison instead of an empty result.
  VResult<VSieveScript> compiled = VSieveValidator::Compile(script);
  if (!compiled.ok()) {
    return "refused: " + compiled.status().text();
  }
  const VSieveTestMessage message(messageText);
  // Each call gets its own vacation memory, so no case's vacation reply depends on an earlier
  // case's run.
  VSieveTestVacationMemory memory;
  VSieveEnvironment environment;
  environment.userAddresses = {"user@example.com"};
  // The clock and the local zone are the only parts of the environment that the cases vary.
  environment.now = now;
  environment.zoneMinutes = zoneMinutes;
  environment.vacationMemory = &memory;
  const VSieveOutcome outcome = VSieveInterpreter::Run(compiled.value(), message, environment);
  std::string text;
  for (const VSieveAction& action : outcome.actions) {
    text += text.empty() ? "" : " ";
    switch (action.kind) {
      case VSieveAction::Kind::kFileinto:
        text += "fileinto:" + action.target;
        break;
      case VSieveAction::Kind::kVacation:
        text += "vacation:" + action.vacation.reason;
        break;
      // Every other kind, redirect and reject included, prints as "keep", so these helpers can
      // only tell filing and vacation apart from the rest.
      default:
        text += "keep";
        break;
    }
  }
  // A failed run still returns the implicit keep, so the error is appended to tell it from a plain
  // keep.
  return outcome.error.empty() ? text : text + " error: " + outcome.error;
}

// RFC 5260 section 4.2's date parts of the section's own moment, in its zone -0700.
TEST(VSieveDateTest, DatePartsOfTheRFCMoment) {
  // "DATE" in capitals checks that part names ignore letter case.
  const struct {
    const char* part;
    const char* value;
  } cases[] = {
      {"year", "2005"},
      {"month", "08"},
      {"day", "04"},
      {"date", "2005-08-04"},
      {"julian", "53586"},
      {"hour", "12"},
      {"minute", "34"},
      {"second", "56"},
      {"time", "12:34:56"},
      {"iso8601", "2005-08-04T12:34:56-07:00"},
      {"std11", "Thu, 04 Aug 2005 12:34:56 -0700"},
      {"zone", "-0700"},
      {"weekday", "4"},
      {"DATE", "2005-08-04"},
  };
  for (const auto& c : cases) {
    // At -420 minutes the moment is shifted back 7 hours before splitting. For "julian":
    // 1123184096 - 25200 = 1123158896 seconds, which floors to day 12999 since 1970, and 12999 +
    // 40587 = 53586.
    EXPECT_EQ(SieveDatePart(kAugust4th2005, -7 * 60, c.part).value_or("none"), c.value) << c.part;
  }
  // An unknown part yields an empty optional, which tests as false.
  EXPECT_FALSE(SieveDatePart(kAugust4th2005, 0, "fortnight"));
  // A zone east of UTC moves the same moment onto the next day.
  EXPECT_EQ(SieveDatePart(kAugust4th2005, 5 * 60 + 30, "iso8601").value_or(""),
            "2005-08-05T01:04:56+05:30");
}

// Every part agrees with gmtime_r over moments that cross months, leap days, years and 1970.
TEST(VSieveDateTest, DatePartsAgreeWithTheCLibrary) {
  // The step of 7 days plus 18022 seconds moves the hour, minute, second and weekday on every
  // pass, so roughly 3300 moments from five years before 1970 to sixty years after are covered.
  for (std::int64_t moment = -5LL * 86400 * 365; moment < 60LL * 86400 * 365;
       moment += 86400 * 7 + 3601 * 5 + 17) {
    const time_t t = static_cast<time_t>(moment);
    // gmtime_r gives the UTC calendar; zone 0 below makes SieveDatePart work in UTC as well.
    struct tm broken {};
    ASSERT_NE(gmtime_r(&t, &broken), nullptr);
    char expected[64];
    // %w numbers weekdays from 0 for Sunday, as the "weekday" part does.
    strftime(expected, sizeof expected, "%Y-%m-%d %H:%M:%S %w", &broken);
    // The three parts are joined in the same "date time weekday" shape as the strftime format, so
    // one comparison checks all of them.
    const std::string got = SieveDatePart(moment, 0, "date").value_or("") + " " +
                            SieveDatePart(moment, 0, "time").value_or("") + " " +
                            SieveDatePart(moment, 0, "weekday").value_or("");
    // ASSERT stops at the first wrong moment and prints it. The julian check that follows floors
    // negative moments by subtracting 86399 first, so moment -1 lands on day -1 and gives 40586.
    ASSERT_EQ(got, expected) << moment;
    // The Modified Julian Day counts whole days from 1858-11-17.
    ASSERT_EQ(SieveDatePart(moment, 0, "julian").value_or(""),
              std::to_string((moment >= 0 ? moment / 86400 : (moment - 86399) / 86400) + 40587));
  }
}

TEST(VSieveDateTest, ParsesZones) {
  EXPECT_EQ(ParseSieveZone("+0000"), 0);
  // "-0700" is 7 * 60 + 0 = 420 minutes, negated for the minus sign.
  EXPECT_EQ(ParseSieveZone("-0700"), -420);
  EXPECT_EQ(ParseSieveZone("+0530"), 330);
  // "0700" lacks a sign, "+07:00" and "-07000" are not five characters long, "+0760" has 60
  // minutes, "+07a0" has a letter, and "" is empty.
  for (const char* bad : {"0700", "+07:00", "+070", "-07000", "+0760", "+07a0", ""}) {
    EXPECT_FALSE(ParseSieveZone(bad)) << bad;
  }
}

// RFC 5260's examples at moments inside and outside their windows.
TEST(VSieveDateTest, RunsTheRFCExamples) {
  // vacation does not cancel the implicit keep, so a hit prints both vacation and keep.
  const std::string away =
      "require [\"date\", \"relational\", \"vacation\"];\n"
      "if allof(currentdate :value \"ge\" \"date\" \"2007-06-30\",\n"
      "         currentdate :value \"le\" \"date\" \"2007-07-07\")\n"
      "{ vacation :days 7  \"I'm away during the first week in July.\"; }";
  const std::string office =
      "require [\"date\", \"relational\", \"fileinto\"];\n"
      "if allof(header :is \"from\" \"boss@example.com\",\n"
      "         currentdate :value \"ge\" \"hour\" \"09\",\n"
      "         currentdate :value \"lt\" \"hour\" \"17\")\n"
      "{ fileinto \"urgent\"; }";
  const std::string monthly =
      "require [\"date\", \"variables\", \"fileinto\"];\n"
      "if currentdate :matches \"month\" \"*\" { set \"month\" \"${1}\"; }\n"
      "if currentdate :matches \"year\"  \"*\" { set \"year\" \"${1}\"; }\n"
      "fileinto \"${month}-${year}\";";
  const std::string zoned =
      "require [\"date\", \"fileinto\"];\n"
      "if currentdate :zone \"+0000\" :is \"hour\" \"19\" { fileinto \"utc\"; }";
  // script holds a reference to the strings above, which outlive the array.
  const struct {
    const char* where;
    const std::string& script;
    std::int64_t now;
    int zone;
    const char* actions;
  } cases[] = {
      {"away: first day", away, 1183161540 + 60, 0,
       "vacation:I'm away during the first week in July. keep"},
      {"away: a minute before", away, 1183161540, 0, "keep"},
      {"away: last day", away, 1183856400 - 3600 * 2, 0,
       "vacation:I'm away during the first week in July. keep"},
      {"away: the day after", away, 1183856400, 0, "keep"},
      {"away: local zone decides", away, 1183161540, 60,
       "vacation:I'm away during the first week in July. keep"},
      {"office hours", office, 1183197600, 0, "fileinto:urgent"},
      {"office closed at 17", office, 1183222800, 0, "keep"},
      {"office hours in the local zone", office, 1183222800, -120, "fileinto:urgent"},
      {"month and year", monthly, kAugust4th2005, 0, "fileinto:08-2005"},
      {"month and year before 1970", monthly, -3600, 0, "fileinto:12-1969"},
      {":zone overrides the local zone", zoned, kAugust4th2005, -420, "fileinto:utc"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Actions(c.script, c.now, c.zone), c.actions) << c.where;
  }
}

// The date test reads the moment from a header field: the RFC's office-hours example by the
// sender's own zone, other zones, a "Received:" field's date after its semicolon, and fields
// without a date, which never match.
TEST(VSieveDateTest, ReadsDatesOfHeaderFields) {
  // Only the first Received field carries a date after its semicolon; X-Bad-Date has no date at
  // all.
  const std::string message =
      "From: boss@example.com\n"
      "Date: Thu, 04 Aug 2005 12:34:56 -0700\n"
      "Received: from a.example by b.example; Fri, 05 Aug 2005 01:00:00 +0000\n"
      "Received: from c.example by a.example with a date-less line\n"
      "X-Bad-Date: yesterday\n"
      "\nbody\n";
  const std::string prefix = "require [\"date\", \"relational\", \"fileinto\"];\n";
  const struct {
    const char* test;
    int localZone;
    bool matches;
  } cases[] = {
      {"allof(header :is \"from\" \"boss@example.com\",\n"
       "      date :value \"ge\" :originalzone \"date\" \"hour\" \"09\",\n"
       "      date :value \"lt\" :originalzone \"date\" \"hour\" \"17\")",
       0, true},
      {"date :originalzone :is \"date\" \"zone\" \"-0700\"", 0, true},
      {"date :zone \"+0000\" :is \"date\" \"hour\" \"19\"", 120, true},
      {"date :is \"date\" \"hour\" \"21\"", 120, true},  // the local zone by default
      {"date :is \"date\" \"iso8601\" \"2005-08-04T21:34:56+02:00\"", 120, true},
      {"date :is \"DATE\" \"std11\" \"Thu, 04 Aug 2005 12:34:56 -0700\"", -420, true},
      {"date :zone \"+0000\" :is \"received\" \"day\" \"05\"", 0, true},
      {"date :count \"eq\" \"received\" \"year\" \"1\"", 0, true},  // one with a date
      {"date :matches \"x-bad-date\" \"year\" \"*\"", 0, false},
      {"date :matches \"subject\" \"year\" \"*\"", 0, false},
  };
  for (const auto& c : cases) {
    // Each test guards a fileinto "hit", so a match prints "fileinto:hit" and a miss prints only
    // the implicit keep.
    const std::string script = prefix + "if " + c.test + " { fileinto \"hit\"; }";
    EXPECT_EQ(Actions(script, kAugust4th2005, c.localZone, message),
              c.matches ? "fileinto:hit" : "keep")
        << c.test;
  }
}

TEST(VSieveDateTest, RefusesFaultyUses) {
  const struct {
    const char* script;
    const char* fault;
  } cases[] = {
      {"if currentdate :is \"year\" \"2005\" { stop; }", "line 1: currentdate"},
      {"require \"date\";\nif currentdate :is \"fortnight\" \"2\" { stop; }",
       "line 2: unknown date part \"fortnight\""},
      {"require \"date\";\nif currentdate :zone \"CEST\" :is \"year\" \"2005\" { stop; }",
       "line 2: incorrect zone \"CEST\""},
      {"require \"date\";\nif currentdate :value \"ge\" \"date\" \"2005-01-01\" { stop; }",
       "line 2: :value needs require \"relational\""},
      {"require \"date\";\nif currentdate :originalzone :is \"year\" \"2005\" { stop; }",
       "line 2: unknown tag :originalzone"},
      {"require \"date\";\nif currentdate \"year\" { stop; }", "line 2:"},
      {"require \"date\";\nif date :is \"date\" \"fortnight\" \"2\" { stop; }",
       "line 2: unknown date part \"fortnight\""},
      {"require \"date\";\nif date :zone \"+0100\" :originalzone \"date\" \"year\" \"2005\" { "
       "stop; }",
       "line 2:"},
      {"require \"date\";\nif date \"date\" \"year\" { stop; }", "line 2:"},
  };
  for (const auto& c : cases) {
    VResult<VSieveScript> compiled = VSieveValidator::Compile(c.script);
    ASSERT_FALSE(compiled.ok()) << c.script;
    // rfind(fault, 0) is 0 only when the checker's text begins with fault.
    EXPECT_EQ(compiled.status().text().rfind(c.fault, 0), 0u) << c.script << "\n"
                                                              << compiled.status().text();
  }
}

}  // namespace
