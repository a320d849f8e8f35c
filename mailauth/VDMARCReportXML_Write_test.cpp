// The aggregate report's XML: valid against RFC 7489's own schema (tests/data), every value
// where the schema puts it, and names from strangers escaped so the document stays
// well-formed.

#include "mailauth/VDMARCReportXML.h"

#include <libxml/parser.h>
#include <libxml/xmlschemas.h>
#include <libxml/xpath.h>

#include <gtest/gtest.h>

namespace {

VDMARCAggregateReport Sample() {
  VDMARCAggregateReport report;
  report.orgName = "mail.example.net";
  report.email = "dmarc-reports@example.net";
  report.reportID = "b.example.1765584000.1765670399@mail.example.net";
  report.begin = 1765584000;
  report.end = 1765670399;
  report.policy = {"b.example", "r", "s", "reject", "", 50, ""};
  VDMARCReportRow signedRow;
  signedRow.sourceIP = "192.0.2.7";
  signedRow.count = 3;
  signedRow.dkimAligned = "pass";
  signedRow.headerFrom = "b.example";
  signedRow.envelopeFrom = "bounce.b.example";
  signedRow.dkim = {{"b.example", "sel", "pass"}, {"esp.example", "", "fail"}};
  signedRow.spf = {{"bounce.b.example", "mfrom", "softfail"}};
  VDMARCReportRow refused;
  refused.sourceIP = "198.51.100.9";
  refused.count = 1;
  refused.disposition = "reject";
  refused.headerFrom = "b.example";
  refused.spf = {{"mx.other.example", "helo", "fail"}};
  VDMARCReportRow sampled = refused;
  sampled.disposition = "quarantine";
  sampled.reasons = {"sampled_out"};
  report.rows = {signedRow, refused, sampled};
  return report;
}

class VXMLDocument {
 public:
  explicit VXMLDocument(const std::string& text)
      : doc_(xmlReadMemory(text.data(), static_cast<int>(text.size()), "report.xml", nullptr,
                           XML_PARSE_NONET | XML_PARSE_NOBLANKS)) {}
  ~VXMLDocument() {
    if (doc_ != nullptr) {
      xmlFreeDoc(doc_);
    }
  }
  VXMLDocument(const VXMLDocument&) = delete;
  VXMLDocument& operator=(const VXMLDocument&) = delete;
  bool ok() const { return doc_ != nullptr; }

  // The texts of the nodes an XPath expression selects.
  std::vector<std::string> texts(const char* path) const {
    std::vector<std::string> out;
    xmlXPathContextPtr context = xmlXPathNewContext(doc_);
    xmlXPathObjectPtr found =
        xmlXPathEvalExpression(reinterpret_cast<const xmlChar*>(path), context);
    if (found != nullptr && found->nodesetval != nullptr) {
      for (int i = 0; i < found->nodesetval->nodeNr; ++i) {
        xmlChar* content = xmlNodeGetContent(found->nodesetval->nodeTab[i]);
        out.emplace_back(reinterpret_cast<const char*>(content));
        xmlFree(content);
      }
    }
    xmlXPathFreeObject(found);
    xmlXPathFreeContext(context);
    return out;
  }
  std::string text(const char* path) const {
    const std::vector<std::string> all = texts(path);
    return all.size() == 1 ? all.front() : "<" + std::to_string(all.size()) + " nodes>";
  }

  // Whether the document meets RFC 7489's schema.
  bool valid() const {
    const std::string path = std::string(ZELMORA_SOURCE_DIR) + "/tests/data/dmarc-rfc7489.xsd";
    xmlSchemaParserCtxtPtr parser = xmlSchemaNewParserCtxt(path.c_str());
    xmlSchemaPtr schema = xmlSchemaParse(parser);
    xmlSchemaValidCtxtPtr validator = schema != nullptr ? xmlSchemaNewValidCtxt(schema) : nullptr;
    const bool valid = validator != nullptr && xmlSchemaValidateDoc(validator, doc_) == 0;
    if (validator != nullptr) {
      xmlSchemaFreeValidCtxt(validator);
    }
    if (schema != nullptr) {
      xmlSchemaFree(schema);
    }
    xmlSchemaFreeParserCtxt(parser);
    return valid;
  }

 private:
  xmlDocPtr doc_;
};

TEST(VDMARCReportXMLWriteTest, TheReportMeetsTheSchemaWithEveryValueInItsPlace) {
  const VXMLDocument doc(VDMARCReportXML::Write(Sample()));
  ASSERT_TRUE(doc.ok());
  EXPECT_TRUE(doc.valid());
  EXPECT_EQ(doc.text("/feedback/report_metadata/org_name"), "mail.example.net");
  EXPECT_EQ(doc.text("/feedback/report_metadata/report_id"),
            "b.example.1765584000.1765670399@mail.example.net");
  EXPECT_EQ(doc.text("/feedback/report_metadata/date_range/begin"), "1765584000");
  EXPECT_EQ(doc.text("/feedback/report_metadata/date_range/end"), "1765670399");
  // The record's defaults stand in for the tags it left out.
  EXPECT_EQ(doc.text("/feedback/policy_published/sp"), "reject");
  EXPECT_EQ(doc.text("/feedback/policy_published/fo"), "0");
  EXPECT_EQ(doc.text("/feedback/policy_published/aspf"), "s");
  EXPECT_EQ(doc.text("/feedback/policy_published/pct"), "50");
  EXPECT_EQ(doc.texts("/feedback/record/row/count"), (std::vector<std::string>{"3", "1", "1"}));
  EXPECT_EQ(doc.texts("/feedback/record/row/policy_evaluated/disposition"),
            (std::vector<std::string>{"none", "reject", "quarantine"}));
  EXPECT_EQ(doc.text("/feedback/record[3]/row/policy_evaluated/reason/type"), "sampled_out");
  EXPECT_EQ(doc.texts("/feedback/record[1]/auth_results/dkim/result"),
            (std::vector<std::string>{"pass", "fail"}));
  EXPECT_EQ(doc.texts("/feedback/record[1]/auth_results/dkim/selector"),
            (std::vector<std::string>{"sel"}));  // an unknown selector is left out
  EXPECT_EQ(doc.text("/feedback/record[1]/auth_results/spf/scope"), "mfrom");
  EXPECT_EQ(doc.text("/feedback/record[2]/auth_results/spf/scope"), "helo");
  EXPECT_EQ(doc.text("/feedback/record[2]/identifiers/envelope_from"), "");
}

TEST(VDMARCReportXMLWriteTest, HostileNamesAreEscapedOrReplaced) {
  VDMARCAggregateReport report = Sample();
  report.rows[0].headerFrom = "a<b>&amp;\"c'</header_from><x>";
  report.rows[0].dkim[0].selectorOrScope = "s\x01\x1b[0m";
  report.rows[1].headerFrom = "caf\xe9.example";      // Latin-1, not UTF-8
  report.rows[2].headerFrom = "caf\xc3\xa9.example";  // UTF-8 stays
  const std::string xml = VDMARCReportXML::Write(report);
  const VXMLDocument doc(xml);
  ASSERT_TRUE(doc.ok()) << xml;
  EXPECT_TRUE(doc.valid());
  EXPECT_EQ(doc.text("/feedback/record[1]/identifiers/header_from"),
            "a<b>&amp;\"c'</header_from><x>");
  EXPECT_EQ(doc.text("/feedback/record[1]/auth_results/dkim[1]/selector"), "s??[0m");
  EXPECT_EQ(doc.text("/feedback/record[2]/identifiers/header_from"), "caf?.example");
  EXPECT_EQ(doc.text("/feedback/record[3]/identifiers/header_from"), "caf\xc3\xa9.example");
  EXPECT_EQ(xml.find("<x>"), std::string::npos);
}

TEST(VDMARCReportXMLWriteTest, ARowWithoutSPFStillHasTheOneTheSchemaRequires) {
  VDMARCAggregateReport report = Sample();
  report.rows.resize(1);
  report.rows[0].spf.clear();
  const VXMLDocument doc(VDMARCReportXML::Write(report));
  ASSERT_TRUE(doc.ok());
  EXPECT_TRUE(doc.valid());
  EXPECT_EQ(doc.text("/feedback/record/auth_results/spf/result"), "none");
  EXPECT_EQ(doc.text("/feedback/record/auth_results/spf/domain"), "bounce.b.example");
}

}  // namespace
