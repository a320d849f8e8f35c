// "VDMARCReportXML (Write)": the "feedback" document of RFC 7489 appendix C, through libxml2's
// text writer, which escapes what it writes. The names in a report come from strangers (a
// header's From domain, a signature's d= and s=): characters XML 1.0 cannot carry at all (the
// controls, bytes that are not UTF-8) are replaced so the document stays well-formed for every
// reader. Elements the schema requires are always written, with the record's defaults where
// the record left a tag out.

#include "mailauth/VDMARCReportXML.h"

#include <libxml/xmlstring.h>
#include <libxml/xmlwriter.h>

namespace {

// Text XML can carry: controls other than tab, line feed and carriage return become "?", and
// so does every byte above 127 when the whole is not UTF-8.
std::string Printable(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && c != '\t' && c != '\n' && c != '\r') || byte == 0x7f) {
      c = '?';
    }
  }
  if (!out.empty() && xmlCheckUTF8(reinterpret_cast<const xmlChar*>(out.c_str())) == 0) {
    for (char& c : out) {
      if (static_cast<unsigned char>(c) >= 0x80) {
        c = '?';
      }
    }
  }
  return out;
}

const xmlChar* X(const char* text) {
  return reinterpret_cast<const xmlChar*>(text);
}

class VFeedbackWriter {
 public:
  VFeedbackWriter() : buffer_(xmlBufferCreate()) {
    if (buffer_ != nullptr) {
      writer_ = xmlNewTextWriterMemory(buffer_, 0);
    }
  }
  ~VFeedbackWriter() {
    if (writer_ != nullptr) {
      xmlFreeTextWriter(writer_);
    }
    if (buffer_ != nullptr) {
      xmlBufferFree(buffer_);
    }
  }
  VFeedbackWriter(const VFeedbackWriter&) = delete;
  VFeedbackWriter& operator=(const VFeedbackWriter&) = delete;

  bool ok() const { return writer_ != nullptr && ok_; }
  void check(int written) { ok_ = ok_ && written >= 0; }

  void start(const char* name) { check(xmlTextWriterStartElement(writer_, X(name))); }
  void end() { check(xmlTextWriterEndElement(writer_)); }
  void element(const char* name, std::string_view value) {
    const std::string text = Printable(value);
    check(xmlTextWriterWriteElement(writer_, X(name), X(text.c_str())));
  }
  void optional(const char* name, std::string_view value) {
    if (!value.empty()) {
      element(name, value);
    }
  }

  void document(const VDMARCAggregateReport& report) {
    check(xmlTextWriterSetIndent(writer_, 1));
    check(xmlTextWriterStartDocument(writer_, "1.0", "UTF-8", nullptr));
    start("feedback");
    element("version", "1.0");
    metadata(report);
    policy(report.policy);
    for (const VDMARCReportRow& row : report.rows) {
      record(row);
    }
    end();
    check(xmlTextWriterEndDocument(writer_));
  }

  std::string text() {
    check(xmlTextWriterFlush(writer_));
    return ok() ? std::string(reinterpret_cast<const char*>(xmlBufferContent(buffer_)),
                              static_cast<std::size_t>(xmlBufferLength(buffer_)))
                : std::string();
  }

 private:
  void metadata(const VDMARCAggregateReport& report) {
    start("report_metadata");
    element("org_name", report.orgName);
    element("email", report.email);
    optional("extra_contact_info", report.extraContactInfo);
    element("report_id", report.reportID);
    start("date_range");
    element("begin", std::to_string(report.begin));
    element("end", std::to_string(report.end));
    end();
    for (const std::string& error : report.errors) {
      element("error", error);
    }
    end();
  }

  void policy(const VDMARCPublishedPolicy& policy) {
    start("policy_published");
    element("domain", policy.domain);
    element("adkim", policy.adkim);
    element("aspf", policy.aspf);
    element("p", policy.p);
    element("sp", policy.sp.empty() ? policy.p : policy.sp);  // subdomains get p then
    element("pct", std::to_string(policy.pct));
    element("fo", policy.fo.empty() ? "0" : policy.fo);  // "fo" defaults to 0 (RFC 7489 6.3)
    end();
  }

  void record(const VDMARCReportRow& row) {
    start("record");
    start("row");
    element("source_ip", row.sourceIP);
    element("count", std::to_string(row.count));
    start("policy_evaluated");
    element("disposition", row.disposition);
    element("dkim", row.dkimAligned);
    element("spf", row.spfAligned);
    for (const std::string& reason : row.reasons) {
      start("reason");
      element("type", reason);
      end();
    }
    end();
    end();
    start("identifiers");
    optional("envelope_to", row.envelopeTo);
    element("envelope_from", row.envelopeFrom);
    element("header_from", row.headerFrom);
    end();
    start("auth_results");
    for (const VDMARCAuthResult& dkim : row.dkim) {
      start("dkim");
      element("domain", dkim.domain);
      optional("selector", dkim.selectorOrScope);
      element("result", dkim.result);
      end();
    }
    // The schema wants one SPF result at least: a row without one was never checked.
    const std::vector<VDMARCAuthResult> unchecked = {
        {row.envelopeFrom.empty() ? row.headerFrom : row.envelopeFrom, "mfrom", "none"}};
    for (const VDMARCAuthResult& spf : row.spf.empty() ? unchecked : row.spf) {
      start("spf");
      element("domain", spf.domain);
      element("scope", spf.selectorOrScope.empty() ? "mfrom" : spf.selectorOrScope);
      element("result", spf.result);
      end();
    }
    end();
    end();
  }

  xmlBufferPtr buffer_ = nullptr;
  xmlTextWriterPtr writer_ = nullptr;
  bool ok_ = true;
};

}  // namespace

std::string VDMARCReportXML::Write(const VDMARCAggregateReport& report) {
  VFeedbackWriter writer;
  if (!writer.ok()) {
    return std::string();
  }
  writer.document(report);
  return writer.text();
}
