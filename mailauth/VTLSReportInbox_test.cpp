// Received TLS reports: what is read out of a message, what is refused, and the summary kept
// per day (a report counted once however often it comes).

#include "mailauth/VTLSReportInbox.h"

#include <gtest/gtest.h>

#include "crypto/VDigest.h"
#include "mailauth/VGzip.h"
#include "tests/support/VTempBase.h"

namespace {

// As a large provider sends it: two policies, failures from two of our servers.
const std::string kReport = R"({
 "organization-name": "Provider Inc.",
 "date-range": {"start-datetime": "2026-12-12T00:00:00Z", "end-datetime": "2026-12-12T23:59:59Z"},
 "contact-info": "smtp-tls-reporting@provider.example",
 "report-id": "2026-12-12T00:00:00Z_b.example",
 "policies": [
  {"policy": {"policy-type": "sts", "policy-string": ["version: STSv1", "mode: enforce"],
              "policy-domain": "b.example", "mx-host": ["mx.b.example"]},
   "summary": {"total-successful-session-count": 120, "total-failure-session-count": 4},
   "failure-details": [
    {"result-type": "certificate-expired", "sending-mta-ip": "203.0.113.5",
     "receiving-ip": "198.51.100.25", "failed-session-count": 3},
    {"result-type": "starttls-not-supported", "sending-mta-ip": "203.0.113.6",
     "failed-session-count": 1}]},
  {"policy": {"policy-type": "no-policy-found", "policy-domain": "b.example"},
   "summary": {"total-successful-session-count": 7, "total-failure-session-count": 0}}]
})";

std::string Message(std::string_view type, std::string_view body, std::string_view encoding) {
  return "From: <noreply-smtp-tls-reporting@provider.example>\r\n"
         "To: <tls@b.example>\r\n"
         "Subject: Report Domain: b.example Submitter: provider.example Report-ID: <x>\r\n"
         "MIME-Version: 1.0\r\n"
         "Content-Type: multipart/report; report-type=\"tlsrpt\"; boundary=\"b1\"\r\n\r\n"
         "--b1\r\nContent-Type: text/plain\r\n\r\nA report.\r\n"
         "--b1\r\nContent-Type: " +
         std::string(type) + "\r\nContent-Transfer-Encoding: " + std::string(encoding) +
         "\r\nContent-Disposition: attachment; filename=\"report.json.gz\"\r\n\r\n" +
         std::string(body) + "\r\n--b1--\r\n";
}

std::string Folded(const std::string& base64) {
  std::string out;
  for (std::size_t at = 0; at < base64.size(); at += 76) {
    out += base64.substr(at, 76) + "\r\n";
  }
  return out;
}

TEST(VTLSReportInboxTest, ReadsTheReportOutOfTheMessage) {
  const struct {
    const char* name;
    std::string message;
  } cases[] = {
      {"gzip, base64",
       Message("application/tlsrpt+gzip", Folded(Base64Encode(GzipCompress(kReport))), "base64")},
      {"json, 8bit", Message("application/tlsrpt+json", kReport, "8bit")},
      {"json, base64", Message("application/tlsrpt+json", Folded(Base64Encode(kReport)), "base64")},
  };
  for (const auto& c : cases) {
    VResult<VTLSReceivedReport> read = VTLSReportInbox::ReportOfMessage(c.message);
    ASSERT_TRUE(read.ok()) << c.name << ": " << read.status().text();
    const VTLSReceivedReport& report = read.value();
    EXPECT_EQ(report.organization, "Provider Inc.") << c.name;
    EXPECT_EQ(report.day, "2026-12-12") << c.name;
    ASSERT_EQ(report.policies.size(), 2u) << c.name;
    const VTLSReceivedPolicy& sts = report.policies[0];
    EXPECT_EQ(sts.type, "sts");
    EXPECT_EQ(sts.domain, "b.example");
    EXPECT_EQ(sts.successes, 120u);
    EXPECT_EQ(sts.failures, 4u);
    EXPECT_EQ(sts.failuresByType, (std::map<std::string, std::uint64_t>{
                                      {"certificate-expired", 3}, {"starttls-not-supported", 1}}));
    EXPECT_EQ(sts.failuresBySender,
              (std::map<std::string, std::uint64_t>{{"203.0.113.5", 3}, {"203.0.113.6", 1}}));
    EXPECT_EQ(report.policies[1].type, "no-policy-found");
  }
}

TEST(VTLSReportInboxTest, RefusesWhatIsNotAReport) {
  const std::string bomb = GzipCompress(std::string(VTLSReportInbox::kJSONMax + 1, ' '));
  std::string noCount = kReport;
  noCount.replace(noCount.find("120"), 3, "\"many\"");
  std::string negative = kReport;
  negative.replace(negative.find("120"), 3, "-120");
  std::string noID = kReport;
  noID.replace(noID.find("\"report-id\""), 11, "\"report-xx\"");
  std::string badDate = kReport;
  badDate.replace(badDate.find("2026-12-12T00"), 10, "yesterday!");
  const struct {
    const char* name;
    std::string message;
  } cases[] = {
      {"no report part", Message("text/plain", "hello", "7bit")},
      {"plain mail", "From: <a@b.example>\r\nSubject: hi\r\n\r\nhello\r\n"},
      {"not gzip", Message("application/tlsrpt+gzip", Base64Encode("plain text"), "base64")},
      {"gzip cut short", Message("application/tlsrpt+gzip",
                                 Base64Encode(GzipCompress(kReport).substr(0, 40)), "base64")},
      {"gzip bomb", Message("application/tlsrpt+gzip", Folded(Base64Encode(bomb)), "base64")},
      {"broken base64", Message("application/tlsrpt+gzip", "!!!!", "base64")},
      {"unknown encoding", Message("application/tlsrpt+json", kReport, "x-uuencode")},
      {"not json", Message("application/tlsrpt+json", "{\"policies\": [", "8bit")},
      {"json, not a report", Message("application/tlsrpt+json", "[1, 2, 3]", "8bit")},
      {"a count that is text", Message("application/tlsrpt+json", noCount, "8bit")},
      {"a negative count", Message("application/tlsrpt+json", negative, "8bit")},
      {"no report-id", Message("application/tlsrpt+json", noID, "8bit")},
      {"no date", Message("application/tlsrpt+json", badDate, "8bit")},
      {"oversized message",
       Message("application/tlsrpt+json", kReport + std::string(VTLSReportInbox::kMessageMax, ' '),
               "8bit")},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(VTLSReportInbox::ReportOfMessage(c.message).ok()) << c.name;
  }
}

TEST(VTLSReportInboxTest, TheDaySummaryKeepsEachReportOnce) {
  VTempBase base;
  const std::string folder = base.file("TLSReports");
  VTLSReceivedReport report = VTLSReportInbox::ParseReport(kReport, false).value();
  EXPECT_EQ(VTLSReportInbox::AddToSummary(folder, report).value(), true);
  EXPECT_EQ(VTLSReportInbox::AddToSummary(folder, report).value(), false);  // sent twice
  report.organization = "Other Provider";
  EXPECT_EQ(VTLSReportInbox::AddToSummary(folder, report).value(), true);
  report.day = "2026-12-11";
  EXPECT_EQ(VTLSReportInbox::AddToSummary(folder, report).value(), true);

  EXPECT_EQ(VTLSReportInbox::SummaryDays(folder),
            (std::vector<std::string>{"2026-12-12", "2026-12-11"}));
  VResult<std::vector<VTLSReceivedReport>> day = VTLSReportInbox::ReadSummary(folder, "2026-12-12");
  ASSERT_TRUE(day.ok()) << day.status().text();
  ASSERT_EQ(day.value().size(), 2u);
  EXPECT_EQ(day.value()[0].organization, "Provider Inc.");
  EXPECT_EQ(day.value()[0].policies[0].failuresByType.at("certificate-expired"), 3u);
  EXPECT_EQ(day.value()[1].organization, "Other Provider");
  EXPECT_FALSE(VTLSReportInbox::ReadSummary(folder, "../../etc/passwd").ok());

  // A damaged summary is kept aside, and the day starts anew.
  base.write("TLSReports/2026-12-11.json", "{ damaged");
  EXPECT_EQ(VTLSReportInbox::AddToSummary(folder, report).value(), true);
  EXPECT_TRUE(std::filesystem::exists(base.file("TLSReports/2026-12-11.json.bad")));
  EXPECT_EQ(VTLSReportInbox::ReadSummary(folder, "2026-12-11").value().size(), 1u);
}

}  // namespace
