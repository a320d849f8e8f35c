// The day's counts: grouping, bounds, the day file read back, and the RFC 8460 report made.

#include "mailauth/VTLSReportDay.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace {

using Json = nlohmann::json;

VTLSSessionResult Result(std::string domain, VTLSResultType type, std::string mx = "mx.b.example",
                         std::string detail = "") {
  VTLSSessionResult result;
  result.policyDomain = std::move(domain);
  result.policyType = VTLSPolicyType::kSTS;
  result.policyStrings = {"version: STSv1", "mode: enforce", "mx: *.b.example", "max_age: 86400"};
  result.mxHost = std::move(mx);
  result.sendingAddress = *VIPAddress::Parse("192.0.2.1");
  result.receivingAddress = *VIPAddress::Parse("2001:db8::25");
  result.receivingHelo = "mx.b.example";
  result.result = type;
  result.failureDetail = std::move(detail);
  return result;
}

TEST(VTLSReportDayTest, DaysAreUTCAndNamedDaysConvertBack) {
  EXPECT_EQ(VTLSReportDay::DayOf(0), "1970-01-01");
  EXPECT_EQ(VTLSReportDay::DayOf(1767225599), "2025-12-31");  // the last second of the year
  EXPECT_EQ(VTLSReportDay::DayOf(1767225600), "2026-01-01");
  EXPECT_EQ(VTLSReportDay::DayStart("2026-01-01"), 1767225600);
  for (const char* bad : {"2026-02-30", "2026-1-01", "2026-01-01x", "", "yesterday"}) {
    EXPECT_FALSE(VTLSReportDay::DayStart(bad)) << bad;
  }
}

TEST(VTLSReportDayTest, FailuresGroupByTheirEndsAndPoliciesByTheirText) {
  VTLSReportDay day("2026-12-13");
  ASSERT_TRUE(day.add(Result("b.example", VTLSResultType::kSuccess)));
  ASSERT_TRUE(day.add(Result("b.example", VTLSResultType::kSuccess, "mx2.b.example")));
  ASSERT_TRUE(day.add(Result("b.example", VTLSResultType::kCertificateHostMismatch)));
  ASSERT_TRUE(day.add(Result("b.example", VTLSResultType::kCertificateHostMismatch)));
  ASSERT_TRUE(
      day.add(Result("b.example", VTLSResultType::kCertificateHostMismatch, "mx2.b.example")));
  VTLSSessionResult changed = Result("b.example", VTLSResultType::kStartTLSNotSupported);
  changed.policyStrings.back() = "max_age: 604800";  // the policy changed during the day
  ASSERT_TRUE(day.add(changed));
  ASSERT_FALSE(day.add(Result("", VTLSResultType::kSuccess)));

  const auto& policies = day.domains().at("b.example");
  ASSERT_EQ(policies.size(), 2u);
  EXPECT_EQ(policies[0].successes, 2u);
  EXPECT_EQ(policies[0].failures, 3u);
  EXPECT_EQ(policies[0].mxHosts, (std::set<std::string>{"mx.b.example", "mx2.b.example"}));
  ASSERT_EQ(policies[0].failureGroups.size(), 2u);  // the two MX hosts
  EXPECT_EQ(policies[0].failureGroups.begin()->second, 2u);
  EXPECT_EQ(policies[0].failureGroups.begin()->first.receivingAddress, "2001:db8::25");
  EXPECT_EQ(policies[1].failures, 1u);
  EXPECT_EQ(policies[1].failureGroups.begin()->first.result, VTLSResultType::kStartTLSNotSupported);
}

TEST(VTLSReportDayTest, BoundsLeaveOutDetailsButKeepTheTotals) {
  VTLSReportDay day("2026-12-13");
  for (std::size_t i = 0; i < VTLSReportDay::kFailureGroupsMax + 5; ++i) {
    ASSERT_TRUE(day.add(Result("b.example", VTLSResultType::kValidationFailure, "mx.b.example",
                               "reason " + std::to_string(i))));
  }
  const VTLSPolicyCounts& policy = day.domains().at("b.example").front();
  EXPECT_EQ(policy.failures, VTLSReportDay::kFailureGroupsMax + 5);
  EXPECT_EQ(policy.failureGroups.size(), VTLSReportDay::kFailureGroupsMax);

  for (std::size_t i = 1; i < VTLSReportDay::kDomainsMax; ++i) {
    ASSERT_TRUE(day.add(Result("d" + std::to_string(i) + ".example", VTLSResultType::kSuccess)));
  }
  EXPECT_FALSE(day.add(Result("one-too-many.example", VTLSResultType::kSuccess)));
  EXPECT_TRUE(day.add(Result("b.example", VTLSResultType::kSuccess)));  // a known one still counts
  EXPECT_EQ(day.domains().size(), VTLSReportDay::kDomainsMax);

  // A detail is one line of bounded length.
  VTLSReportDay other("2026-12-13");
  ASSERT_TRUE(other.add(Result("b.example", VTLSResultType::kValidationFailure, "mx.b.example",
                               "line\r\nbreak" + std::string(1000, 'x'))));
  const std::string& detail =
      other.domains().at("b.example").front().failureGroups.begin()->first.detail;
  EXPECT_EQ(detail.size(), VTLSReportDay::kTextMax);
  EXPECT_EQ(detail.find_first_of("\r\n"), std::string::npos);
}

TEST(VTLSReportDayTest, TheDayFileReadsBackToTheSameCounts) {
  VTLSReportDay day("2026-12-13");
  ASSERT_TRUE(day.add(Result("b.example", VTLSResultType::kSuccess)));
  ASSERT_TRUE(day.add(Result("b.example", VTLSResultType::kCertificateExpired, "mx.b.example",
                             "expired \"yesterday\"")));
  VTLSSessionResult none = Result("c.example", VTLSResultType::kStartTLSNotSupported);
  none.policyType = VTLSPolicyType::kNoPolicyFound;
  none.policyStrings.clear();
  none.receivingAddress = VIPAddress();
  ASSERT_TRUE(day.add(none));

  VResult<VTLSReportDay> read = VTLSReportDay::FromFileText("2026-12-13", day.fileText());
  ASSERT_TRUE(read.ok()) << read.status().text();
  EXPECT_EQ(read.value().fileText(), day.fileText());
  // Merging a day with itself doubles every count.
  read.value().merge(day);
  const VTLSPolicyCounts& policy = read.value().domains().at("b.example").front();
  EXPECT_EQ(policy.successes, 2u);
  EXPECT_EQ(policy.failures, 2u);
  EXPECT_EQ(policy.failureGroups.begin()->second, 2u);
}

TEST(VTLSReportDayTest, DamagedDayFilesAreRefused) {
  const struct {
    const char* text;
  } cases[] = {
      {""},
      {"{"},
      {R"({"day": "2026-12-12", "domains": {}})"},  // another day's file
      {R"({"day": "2026-12-13"})"},
      {R"({"day": "2026-12-13", "domains": {"b.example": [{"policy-type": "bogus",
           "successes": 1, "failures": 0}]}})"},
      {R"({"day": "2026-12-13", "domains": {"b.example": [{"policy-type": "sts",
           "successes": -1, "failures": 0}]}})"},
      {R"({"day": "2026-12-13", "domains": {"b.example": [{"policy-type": "sts",
           "successes": 1, "failures": 1, "failure-groups": [{"result-type": "nope",
           "count": 1}]}]}})"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(VTLSReportDay::FromFileText("2026-12-13", c.text).ok()) << c.text;
  }
}

TEST(VTLSReportDayTest, TheReportCarriesTheRFCFieldsAndCounts) {
  VTLSReportDay day("2026-12-13");
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(day.add(Result("b.example", VTLSResultType::kSuccess)));
  }
  ASSERT_TRUE(day.add(Result("b.example", VTLSResultType::kCertificateHostMismatch, "mx.b.example",
                             "names mx.other.example")));
  EXPECT_FALSE(day.reportJSON("c.example", {}));

  const std::optional<std::string> text =
      day.reportJSON("b.example", {"zelmora.example", "postmaster@zelmora.example", "id-1"});
  ASSERT_TRUE(text);
  const Json report = Json::parse(*text);
  EXPECT_EQ(report["organization-name"], "zelmora.example");
  EXPECT_EQ(report["contact-info"], "postmaster@zelmora.example");
  EXPECT_EQ(report["report-id"], "id-1");
  EXPECT_EQ(report["date-range"]["start-datetime"], "2026-12-13T00:00:00Z");
  EXPECT_EQ(report["date-range"]["end-datetime"], "2026-12-13T23:59:59Z");
  ASSERT_EQ(report["policies"].size(), 1u);
  const Json& entry = report["policies"][0];
  EXPECT_EQ(entry["policy"]["policy-type"], "sts");
  EXPECT_EQ(entry["policy"]["policy-domain"], "b.example");
  EXPECT_EQ(entry["policy"]["policy-string"][1], "mode: enforce");
  EXPECT_EQ(entry["policy"]["mx-host"], Json::array({"mx.b.example"}));
  EXPECT_EQ(entry["summary"]["total-successful-session-count"], 3);
  EXPECT_EQ(entry["summary"]["total-failure-session-count"], 1);
  ASSERT_EQ(entry["failure-details"].size(), 1u);
  const Json& failure = entry["failure-details"][0];
  EXPECT_EQ(failure["result-type"], "certificate-host-mismatch");
  EXPECT_EQ(failure["failed-session-count"], 1);
  EXPECT_EQ(failure["sending-mta-ip"], "192.0.2.1");
  EXPECT_EQ(failure["receiving-ip"], "2001:db8::25");
  EXPECT_EQ(failure["receiving-mx-hostname"], "mx.b.example");
  EXPECT_EQ(failure["receiving-mx-helo"], "mx.b.example");
  EXPECT_EQ(failure["additional-information"], "names mx.other.example");
}

}  // namespace
