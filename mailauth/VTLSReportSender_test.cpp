// The pieces of sending a report: the domain's reporting record, gzip with its caps, and the
// mail the report travels in.

#include "mailauth/VTLSReportSender.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crypto/VDigest.h"
#include "mailauth/VGzip.h"
#include "mailauth/VTLSRPTRecord.h"

namespace {

using Addresses = std::optional<std::vector<std::string>>;

TEST(VTLSRPTRecordTest, ReadsTheReportAddressesOfTheOneRecord) {
  const struct {
    std::vector<std::string> txt;
    Addresses expected;
  } cases[] = {
      {{"v=TLSRPTv1; rua=mailto:tls@b.example"}, std::vector<std::string>{"mailto:tls@b.example"}},
      {{"v=TLSRPTv1;rua=mailto:a@b.example , https://r.example/x;"},
       std::vector<std::string>{"mailto:a@b.example", "https://r.example/x"}},
      {{"v=spf1 -all", "v=TLSRPTv1; ext=1; rua=https://r.example:8443/tlsrpt"},
       std::vector<std::string>{"https://r.example:8443/tlsrpt"}},
      // Unusable addresses are skipped, the others kept.
      {{"v=TLSRPTv1; rua=http://r.example/,mailto:a@b.example"},
       std::vector<std::string>{"mailto:a@b.example"}},
      {{}, std::nullopt},
      {{"v=TLSRPTv1"}, std::nullopt},
      {{"v=TLSRPTv1; rua="}, std::nullopt},
      {{"v=TLSRPTv1; rua=ftp://r.example/"}, std::nullopt},
      {{"v=tlsrptv1; rua=mailto:a@b.example"}, std::nullopt},  // the version is case-sensitive
      {{"v=TLSRPTv10; rua=mailto:a@b.example"}, std::nullopt},
      {{"v=TLSRPTv1; rua=mailto:a@b.example; rua=mailto:c@b.example"}, std::nullopt},
      {{"v=TLSRPTv1; rua=mailto:a@b.example", "v=TLSRPTv1; rua=mailto:c@b.example"},
       std::nullopt},  // two records: no reports at all
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseTLSRPTRecords(c.txt), c.expected) << (c.txt.empty() ? "" : c.txt.back());
  }
}

TEST(VTLSRPTRecordTest, MailtoAddresses) {
  EXPECT_EQ(MailtoAddress("mailto:tls@b.example"), "tls@b.example");
  EXPECT_EQ(MailtoAddress("MAILTO:tls%2Breports@b.example?subject=x"), "tls+reports@b.example");
  for (const char* bad : {"mailto:", "mailto:@b.example", "mailto:tls", "mailto:a b@c.example",
                          "https://b.example/", "mailto:a@b.example%0d%0aBcc:x@y"}) {
    EXPECT_FALSE(MailtoAddress(bad)) << bad;
  }
}

TEST(VGzipTest, RoundTripsAndRefusesDamageAndBombs) {
  const std::string text(100000, 'a');
  const std::string packed = GzipCompress(text);
  ASSERT_LT(packed.size(), 1000u);
  ASSERT_EQ(packed.substr(0, 2), "\x1f\x8b");
  VResult<std::string> back = GzipDecompress(packed, text.size());
  ASSERT_TRUE(back.ok()) << back.status().text();
  EXPECT_EQ(back.value(), text);

  const struct {
    std::string input;
    std::size_t max;
  } refused[] = {
      {packed, text.size() - 1},                       // unpacks to more than allowed
      {packed.substr(0, packed.size() - 9), 1 << 20},  // cut short
      {"not gzip at all", 1 << 20},
      {"", 1 << 20},
  };
  for (const auto& c : refused) {
    EXPECT_FALSE(GzipDecompress(c.input, c.max).ok()) << c.input.size() << " " << c.max;
  }
  // A bomb: a few KB that would unpack to 100 MB stop at the cap.
  const std::string bomb = GzipCompress(std::string(100 * 1024 * 1024, '\0'));
  ASSERT_LT(bomb.size(), 200 * 1024u);
  EXPECT_FALSE(GzipDecompress(bomb, 1024 * 1024).ok());
}

TEST(VTLSReportSenderTest, TheMailIsAMultipartReportWithTheNamedAttachment) {
  VTLSReportSender::Report report;
  report.policyDomain = "b.example";
  report.submitter = "zelmora.example";
  report.reportID = "2026-12-13.b.example@zelmora.example";
  report.begin = 1765584000;
  report.end = 1765584000 + 86400;
  report.fileName =
      VTLSReportSender::FileName(report.submitter, report.policyDomain, report.begin, report.end);
  EXPECT_EQ(report.fileName, "zelmora.example!b.example!1765584000!1765670400.json.gz");
  report.gzipped = GzipCompress(R"({"report-id": "x"})");

  const std::string text = VTLSReportSender::MailText(report, "postmaster@zelmora.example",
                                                      "tls@b.example", 1765670700, 42);
  for (const char* expected : {
           "From: <postmaster@zelmora.example>\r\n",
           "To: <tls@b.example>\r\n",
           "Subject: Report Domain: b.example Submitter: zelmora.example Report-ID: "
           "<2026-12-13.b.example@zelmora.example>\r\n",
           "TLS-Report-Domain: b.example\r\n",
           "TLS-Report-Submitter: zelmora.example\r\n",
           "Content-Type: multipart/report; report-type=\"tlsrpt\";",
           "Content-Type: application/tlsrpt+gzip",
           "filename=\"zelmora.example!b.example!1765584000!1765670400.json.gz\"",
       }) {
    EXPECT_NE(text.find(expected), std::string::npos) << expected;
  }
  // The attachment decodes to the gzipped report.
  const std::size_t start = text.find("\r\n\r\n", text.find("Content-Disposition")) + 4;
  const std::size_t end = text.find("\r\n\r\n--", start);
  std::string encoded = text.substr(start, end - start);
  std::erase(encoded, '\r');
  std::erase(encoded, '\n');
  EXPECT_EQ(Base64Decode(encoded), report.gzipped);
  // Every line ends in CR LF and stays short.
  std::size_t lineStart = 0;
  for (std::size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 1)) {
    ASSERT_GT(at, 0u);
    EXPECT_EQ(text[at - 1], '\r');
    EXPECT_LE(at - lineStart, 200u);
    lineStart = at + 1;
  }
}

}  // namespace
