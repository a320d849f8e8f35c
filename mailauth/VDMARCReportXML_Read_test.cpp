// Reading DMARC aggregate reports: the shapes the large receivers send (no envelope_from, an
// envelope_to and XML schema namespaces, another element order, a default namespace), and the
// documents that must be refused before anything in them is acted on.

#include "mailauth/VDMARCReportXML.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace {

std::string Sample(const std::string& name) {
  std::ifstream file(std::string(ZELMORA_SOURCE_DIR) + "/tests/data/dmarc/" + name,
                     std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

VDMARCAggregateReport ReadSample(const std::string& name) {
  VResult<VDMARCAggregateReport> report = VDMARCReportXML::Read(Sample(name));
  EXPECT_TRUE(report.ok()) << name << ": " << report.status().text();
  return report.ok() ? report.value() : VDMARCAggregateReport{};
}

TEST(VDMARCReportXMLReadTest, ReadsGooglesShape) {
  const VDMARCAggregateReport report = ReadSample("google.xml");
  EXPECT_EQ(report.orgName, "google.com");
  EXPECT_EQ(report.email, "noreply-dmarc-support@google.com");
  EXPECT_EQ(report.extraContactInfo, "https://support.google.com/a/answer/2466580");
  EXPECT_EQ(report.reportID, "14211880212954726590");
  EXPECT_EQ(report.begin, 1797033600);
  EXPECT_EQ(report.end, 1797119999);
  EXPECT_EQ(report.policy,
            (VDMARCPublishedPolicy{"example.org", "r", "r", "none", "none", 100, ""}));
  ASSERT_EQ(report.rows.size(), 2u);
  const VDMARCReportRow& first = report.rows[0];
  EXPECT_EQ(first.sourceIP, "203.0.113.25");
  EXPECT_EQ(first.count, 12u);
  EXPECT_EQ(first.disposition, "none");
  EXPECT_EQ(first.dkimAligned, "pass");
  EXPECT_EQ(first.spfAligned, "pass");
  EXPECT_EQ(first.headerFrom, "example.org");
  EXPECT_EQ(first.envelopeFrom, "");  // Google leaves it out
  EXPECT_EQ(first.dkim, (std::vector<VDMARCAuthResult>{{"example.org", "zelmora", "pass"}}));
  EXPECT_EQ(first.spf, (std::vector<VDMARCAuthResult>{{"example.org", "", "pass"}}));
  EXPECT_TRUE(report.rows[1].dkim.empty());
  EXPECT_EQ(report.rows[1].spf[0].domain, "bulk-sender.example");
}

TEST(VDMARCReportXMLReadTest, ReadsOutlooksShape) {
  const VDMARCAggregateReport report = ReadSample("outlook.xml");
  EXPECT_EQ(report.orgName, "Enterprise Outlook");
  EXPECT_EQ(report.policy.p, "quarantine");
  EXPECT_EQ(report.policy.fo, "0");
  ASSERT_EQ(report.rows.size(), 2u);
  EXPECT_EQ(report.rows[0].sourceIP, "2001:db8::25");
  EXPECT_EQ(report.rows[0].envelopeTo, "outlook.com");
  EXPECT_EQ(report.rows[0].envelopeFrom, "example.org");
  EXPECT_EQ(report.rows[0].spf,
            (std::vector<VDMARCAuthResult>{{"example.org", "mfrom", "softfail"}}));
  EXPECT_EQ(report.rows[1].disposition, "quarantine");
  EXPECT_EQ(report.rows[1].dkim[0].selectorOrScope, "old");
}

TEST(VDMARCReportXMLReadTest, ReadsYahoosOrderAndReasons) {
  const VDMARCAggregateReport report = ReadSample("yahoo.xml");
  EXPECT_EQ(report.reportID, "1797119999.641204");
  EXPECT_EQ(report.policy.sp, "");
  ASSERT_EQ(report.rows.size(), 3u);
  EXPECT_EQ(report.rows[0].dkim,
            (std::vector<VDMARCAuthResult>{{"example.org", "zelmora", "pass"}}));
  EXPECT_EQ(report.rows[2].reasons, (std::vector<std::string>{"local_policy"}));
  EXPECT_EQ(report.rows[2].disposition, "reject");
}

TEST(VDMARCReportXMLReadTest, ReadsANamespacedDocumentAndTrimsValues) {
  const std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<feedback xmlns=\"urn:ietf:params:xml:ns:dmarc-2.0\"><version>1.0</version>"
      "<report_metadata><org_name>  Mail &amp; Co\n</org_name><report_id><![CDATA[r-1]]>"
      "</report_id><date_range><begin>0</begin><end>86400</end></date_range>"
      "</report_metadata><policy_published><domain>example.org</domain><p>reject</p>"
      "</policy_published><record><row><source_ip>::ffff:192.0.2.1</source_ip><count>1</count>"
      "<policy_evaluated><disposition>reject</disposition><dkim>fail</dkim><spf>fail</spf>"
      "</policy_evaluated></row><identifiers><header_from>example.org</header_from>"
      "</identifiers><auth_results/></record></feedback>";
  VResult<VDMARCAggregateReport> report = VDMARCReportXML::Read(xml);
  ASSERT_TRUE(report.ok()) << report.status().text();
  EXPECT_EQ(report.value().orgName, "Mail & Co");
  EXPECT_EQ(report.value().reportID, "r-1");
  EXPECT_EQ(report.value().policy.adkim, "r");  // the default when left out
  EXPECT_EQ(report.value().rows.at(0).sourceIP, "192.0.2.1");
}

std::string Feedback(const std::string& metadata, const std::string& records) {
  return "<feedback><report_metadata>" + metadata +
         "</report_metadata><policy_published><domain>example.org</domain><p>none</p>"
         "</policy_published>" +
         records + "</feedback>";
}

const std::string kMetadata =
    "<org_name>o</org_name><report_id>1</report_id>"
    "<date_range><begin>1797033600</begin><end>1797119999</end></date_range>";

std::string Record(const std::string& ip, const std::string& count) {
  return "<record><row><source_ip>" + ip + "</source_ip><count>" + count +
         "</count><policy_evaluated><disposition>none</disposition></policy_evaluated></row>"
         "<identifiers><header_from>example.org</header_from></identifiers></record>";
}

TEST(VDMARCReportXMLReadTest, RefusesHostileAndBrokenDocuments) {
  std::string laughs = "<?xml version=\"1.0\"?>\n<!DOCTYPE feedback [\n<!ENTITY lol \"lol\">\n";
  for (int level = 1; level < 10; ++level) {
    laughs += "<!ENTITY lol" + std::to_string(level) + " \"";
    for (int i = 0; i < 10; ++i) {
      laughs += "&lol" + (level == 1 ? std::string() : std::to_string(level - 1)) + ";";
    }
    laughs += "\">\n";
  }
  laughs += "]>\n" + Feedback("<org_name>&lol9;</org_name>" + kMetadata, "");
  std::string deep;
  for (int i = 0; i < 5000; ++i) {
    deep += "<a>";
  }
  const struct {
    const char* name;
    std::string xml;
    const char* error;
  } cases[] = {
      {"billion laughs", laughs, "DTD or entities"},
      {"external entity",
       "<?xml version=\"1.0\"?><!DOCTYPE feedback [<!ENTITY xxe SYSTEM "
       "\"file:///etc/passwd\">]>" +
           Feedback("<org_name>&xxe;</org_name>" + kMetadata, ""),
       "DTD or entities"},
      {"external DTD",
       "<?xml version=\"1.0\"?><!DOCTYPE feedback SYSTEM \"http://127.0.0.1:9/dmarc.dtd\">" +
           Feedback(kMetadata, ""),
       "DTD or entities"},
      {"parameter entity",
       "<!DOCTYPE feedback [<!ENTITY % p SYSTEM \"file:///etc/passwd\"> %p;]>" +
           Feedback(kMetadata, ""),
       "DTD or entities"},
      {"undeclared entity", Feedback("<org_name>&passwd;</org_name>" + kMetadata, ""),
       "not well-formed"},
      {"oversize", Feedback(kMetadata, "") + std::string(VDMARCReportXML::kDocumentMax, ' '),
       "larger than"},
      {"deep nesting", Feedback(kMetadata, deep), "not well-formed"},
      {"not XML", "{\"report-id\": 1}", "not well-formed"},
      {"empty", "", "not well-formed"},
      {"cut short", Feedback(kMetadata, "").substr(0, 80), "not well-formed"},
      {"another root", "<report><report_metadata/></report>", "root element"},
      {"no report_id",
       Feedback("<org_name>o</org_name><date_range><begin>1</begin><end>2</end></date_range>", ""),
       "report_id"},
      {"no org_name",
       Feedback("<report_id>1</report_id><date_range><begin>1</begin><end>2</end></date_range>",
                ""),
       "org_name"},
      {"no date_range", Feedback("<org_name>o</org_name><report_id>1</report_id>", ""),
       "date_range/begin"},
      {"begin not a number",
       Feedback("<org_name>o</org_name><report_id>1</report_id><date_range><begin>soon</begin>"
                "<end>2</end></date_range>",
                ""),
       "not a number"},
      {"end before begin",
       Feedback("<org_name>o</org_name><report_id>1</report_id><date_range><begin>9</begin>"
                "<end>2</end></date_range>",
                ""),
       "not a range"},
      {"no policy_published",
       "<feedback><report_metadata>" + kMetadata + "</report_metadata></feedback>",
       "policy_published"},
      {"source not an address", Feedback(kMetadata, Record("mail.example", "1")), "not an address"},
      {"count not a number", Feedback(kMetadata, Record("192.0.2.1", "-3")), "not a number"},
      {"record without row", Feedback(kMetadata, "<record/>"), "no row"},
  };
  for (const auto& c : cases) {
    VResult<VDMARCAggregateReport> report = VDMARCReportXML::Read(c.xml);
    ASSERT_FALSE(report.ok()) << c.name;
    EXPECT_NE(report.status().text().find(c.error), std::string::npos)
        << c.name << ": " << report.status().text();
  }
}

}  // namespace
