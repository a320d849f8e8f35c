// Received DMARC reports: read out of messages as the large receivers send them, summarised
// per source address (counts, passes and failures, whether the address is ours), and kept per
// day with each report once and a bounded number of days.

#include "mailauth/VDMARCReportInbox.h"

#include <zlib.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "crypto/VDigest.h"
#include "mailauth/VGzip.h"
#include "mailauth/VTLSReportDay.h"
#include "tests/support/VTempBase.h"

namespace {

std::string Sample(const std::string& name) {
  std::ifstream file(std::string(ZELMORA_SOURCE_DIR) + "/tests/data/dmarc/" + name,
                     std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

std::string Folded(const std::string& base64) {
  std::string out;
  for (std::size_t at = 0; at < base64.size(); at += 76) {
    out += base64.substr(at, 76) + "\r\n";
  }
  return out;
}

const std::string kHead =
    "From: <noreply-dmarc-support@google.com>\r\nTo: <dmarc@example.org>\r\n"
    "Subject: Report domain: example.org Submitter: google.com Report-ID: 1\r\n"
    "MIME-Version: 1.0\r\n";

std::string SinglePart(std::string_view type, const std::string& body) {
  return kHead + "Content-Type: " + std::string(type) +
         "; name=\"google.com!example.org!1797033600!1797119999.zip\"\r\n"
         "Content-Transfer-Encoding: base64\r\n\r\n" +
         Folded(Base64Encode(body));
}

std::string WithAttachment(std::string_view type, std::string_view filename,
                           const std::string& body) {
  return kHead +
         "Content-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n"
         "--b1\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nThis is a DMARC report.\r\n"
         "--b1\r\nContent-Type: " +
         std::string(type) +
         "\r\nContent-Transfer-Encoding: base64\r\n"
         "Content-Disposition: attachment; filename=\"" +
         std::string(filename) + "\"\r\n\r\n" + Folded(Base64Encode(body)) + "--b1--\r\n";
}

// A zip archive of one stored entry, as the simplest archivers write it.
std::string StoredZip(const std::string& name, const std::string& data) {
  std::string local;
  std::string central;
  auto put = [](std::string& out, std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) {
      out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
    }
  };
  const auto crc = static_cast<std::uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
  const auto size = static_cast<std::uint32_t>(data.size());
  for (std::string* out : {&local, &central}) {
    put(*out, out == &local ? 0x04034b50 : 0x02014b50, 4);
    if (out == &central) {
      put(*out, 20, 2);
    }
    put(*out, 20, 2);
    put(*out, 0, 2);  // flags
    put(*out, 0, 2);  // stored
    put(*out, 0, 4);
    put(*out, crc, 4);
    put(*out, size, 4);
    put(*out, size, 4);
    put(*out, static_cast<std::uint32_t>(name.size()), 2);
    put(*out, 0, 2);
    if (out == &central) {
      put(*out, 0, 2);  // comment
      put(*out, 0, 2);  // disk
      put(*out, 0, 2);  // attributes
      put(*out, 0, 4);
      put(*out, 0, 4);  // the local header's offset
    }
    *out += name;
  }
  local += data;
  std::string archive = local + central;
  put(archive, 0x06054b50, 4);
  put(archive, 0, 4);
  put(archive, 1, 2);
  put(archive, 1, 2);
  put(archive, static_cast<std::uint32_t>(central.size()), 4);
  put(archive, static_cast<std::uint32_t>(local.size()), 4);
  put(archive, 0, 2);
  return archive;
}

TEST(VDMARCReportInboxTest, ReadsTheReportOutOfTheMessage) {
  const std::string google = Sample("google.xml");
  const std::string outlook = Sample("outlook.xml");
  const std::string yahoo = Sample("yahoo.xml");
  const struct {
    const char* name;
    std::string message;
    const char* orgName;
  } cases[] = {
      {"single-part zip", SinglePart("application/zip", StoredZip("report.xml", google)),
       "google.com"},
      {"gzip attachment",
       WithAttachment("application/gzip", "enterprise.protection.outlook.com!example.org.xml.gz",
                      GzipCompress(outlook)),
       "Enterprise Outlook"},
      {"zip attachment",
       WithAttachment("application/zip", "yahoo.com!example.org.zip", StoredZip("r.xml", yahoo)),
       "Yahoo"},
      {"octet-stream named .xml.gz",
       WithAttachment("application/octet-stream", "r.xml.gz", GzipCompress(yahoo)), "Yahoo"},
      {"bare XML", kHead + "Content-Type: text/xml\r\n\r\n" + google, "google.com"},
  };
  for (const auto& c : cases) {
    VResult<VDMARCAggregateReport> report = VDMARCReportInbox::ReportOfMessage(c.message);
    ASSERT_TRUE(report.ok()) << c.name << ": " << report.status().text();
    EXPECT_EQ(report.value().orgName, c.orgName) << c.name;
  }
}

TEST(VDMARCReportInboxTest, RefusesWhatIsNotAReport) {
  const std::string google = Sample("google.xml");
  const std::string forwarded =
      kHead +
      "Content-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n--b1\r\nContent-Type: "
      "message/rfc822\r\n\r\n" +
      SinglePart("application/zip", StoredZip("r.xml", google)) + "--b1--\r\n";
  const struct {
    const char* name;
    std::string message;
    const char* error;
  } cases[] = {
      {"plain mail", kHead + "Content-Type: text/plain\r\n\r\nHello\r\n", "no gzip, zip"},
      {"forwarded report", forwarded, "no gzip, zip"},
      {"octet-stream without a name",
       kHead + "Content-Type: application/octet-stream\r\n\r\n" + google, "no gzip, zip"},
      {"broken gzip", WithAttachment("application/gzip", "r.xml.gz", "\x1f\x8bnot gzip"), "gzip"},
      {"zip without xml", WithAttachment("application/zip", "r.zip", StoredZip("r.json", google)),
       "no *.xml"},
      {"not a report", WithAttachment("application/gzip", "r.xml.gz", GzipCompress("<a/>")),
       "root element"},
      {"quoted-printable",
       kHead + "Content-Type: text/xml\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n" +
           google,
       "encoding"},
  };
  for (const auto& c : cases) {
    VResult<VDMARCAggregateReport> report = VDMARCReportInbox::ReportOfMessage(c.message);
    ASSERT_FALSE(report.ok()) << c.name;
    EXPECT_NE(report.status().text().find(c.error), std::string::npos)
        << c.name << ": " << report.status().text();
  }
}

bool Ours(std::string_view address) {
  return address == "203.0.113.25";
}

TEST(VDMARCReportInboxTest, SummarisesPerSourceAddress) {
  const VDMARCAggregateReport report =
      VDMARCReportInbox::ParseReport(GzipCompress(Sample("yahoo.xml"))).value();
  const VDMARCReceivedReport summary = VDMARCReportInbox::Summarise(report, Ours);
  EXPECT_EQ(summary.orgName, "Yahoo");
  EXPECT_EQ(summary.day, "2026-12-12");
  EXPECT_EQ(summary.policyDomain, "example.org");
  EXPECT_EQ(summary.policy, "p=reject pct=100 adkim=r aspf=r");
  // Two records of one address count together; the address with most messages comes first.
  ASSERT_EQ(summary.sources.size(), 2u);
  EXPECT_EQ(summary.sources[0],
            (VDMARCSourceSummary{"203.0.113.25", true, 8, 7, 1, 8, 0, 8, 0, {{"none", 8}}}));
  // No DKIM result at all is a DKIM failure.
  EXPECT_EQ(summary.sources[1],
            (VDMARCSourceSummary{"198.51.100.77", false, 5, 0, 5, 0, 5, 0, 5, {{"reject", 5}}}));

  // Aligned DKIM alone passes DMARC; an SPF softfail is a failure.
  const VDMARCReceivedReport outlook = VDMARCReportInbox::Summarise(
      VDMARCReportInbox::ParseReport(Sample("outlook.xml")).value(), Ours);
  EXPECT_EQ(outlook.sources[0],
            (VDMARCSourceSummary{"2001:db8::25", false, 4, 0, 4, 4, 0, 4, 0, {{"none", 4}}}));
  EXPECT_EQ(outlook.sources[1].dispositions,
            (std::map<std::string, std::uint64_t>{{"quarantine", 2}}));
}

TEST(VDMARCReportInboxTest, KeepsABoundedNumberOfSourcesPerReport) {
  VDMARCAggregateReport report;
  report.begin = 1797033600;
  for (std::size_t index = 0; index < VDMARCReportInbox::kSourcesPerReportMax + 3; ++index) {
    VDMARCReportRow row;
    row.sourceIP = "10.0." + std::to_string(index / 256) + "." + std::to_string(index % 256);
    row.count = 2;
    report.rows.push_back(row);
  }
  const VDMARCReceivedReport summary = VDMARCReportInbox::Summarise(report, Ours);
  ASSERT_EQ(summary.sources.size(), VDMARCReportInbox::kSourcesPerReportMax + 1);
  EXPECT_EQ(summary.sources.back().address, "");
  EXPECT_EQ(summary.sources.back().messages, 6u);
  EXPECT_EQ(summary.sources.back().alignedFail, 6u);
}

TEST(VDMARCReportInboxTest, TheDaySummaryKeepsEachReportOnce) {
  VTempBase base;
  const std::string folder = base.file("DMARCReports");
  const VDMARCReceivedReport google = VDMARCReportInbox::Summarise(
      VDMARCReportInbox::ParseReport(Sample("google.xml")).value(), Ours);
  const VDMARCReceivedReport yahoo = VDMARCReportInbox::Summarise(
      VDMARCReportInbox::ParseReport(Sample("yahoo.xml")).value(), Ours);
  EXPECT_EQ(VDMARCReportInbox::AddToSummary(folder, google).value(), true);
  EXPECT_EQ(VDMARCReportInbox::AddToSummary(folder, google).value(), false);  // sent twice
  EXPECT_EQ(VDMARCReportInbox::AddToSummary(folder, yahoo).value(), true);
  VDMARCReceivedReport sameIDOtherReporter = google;
  sameIDOtherReporter.orgName = "Other";
  EXPECT_EQ(VDMARCReportInbox::AddToSummary(folder, sameIDOtherReporter).value(), true);

  VResult<std::vector<VDMARCReceivedReport>> day =
      VDMARCReportInbox::ReadSummary(folder, "2026-12-12");
  ASSERT_TRUE(day.ok()) << day.status().text();
  EXPECT_EQ(day.value(), (std::vector<VDMARCReceivedReport>{google, yahoo, sameIDOtherReporter}));
  EXPECT_FALSE(VDMARCReportInbox::ReadSummary(folder, "../../etc/passwd").ok());

  // A damaged summary is kept aside, and the day starts anew.
  base.write("DMARCReports/2026-12-12.json", "{ damaged");
  EXPECT_EQ(VDMARCReportInbox::AddToSummary(folder, google).value(), true);
  EXPECT_TRUE(std::filesystem::exists(base.file("DMARCReports/2026-12-12.json.bad")));
  EXPECT_EQ(VDMARCReportInbox::ReadSummary(folder, "2026-12-12").value().size(), 1u);
}

TEST(VDMARCReportInboxTest, KeepsABoundedNumberOfDays) {
  VTempBase base;
  const std::string folder = base.file("DMARCReports");
  VDMARCReceivedReport report;
  report.orgName = "o";
  for (std::size_t index = 0; index < VDMARCReportInbox::kDaysKept + 2; ++index) {
    report.reportID = std::to_string(index);
    report.begin = 1797033600 - static_cast<std::int64_t>(index) * 86400;
    report.day = VTLSReportDay::DayOf(report.begin);
    ASSERT_TRUE(VDMARCReportInbox::AddToSummary(folder, report).value());
  }
  const std::vector<std::string> days = VDMARCReportInbox::SummaryDays(folder);
  ASSERT_EQ(days.size(), VDMARCReportInbox::kDaysKept);
  EXPECT_EQ(days.front(), "2026-12-12");
  EXPECT_EQ(days.back(),
            VTLSReportDay::DayOf(
                1797033600 - static_cast<std::int64_t>(VDMARCReportInbox::kDaysKept - 1) * 86400));
}

}  // namespace
