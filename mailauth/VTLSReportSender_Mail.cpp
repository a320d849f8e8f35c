// "VTLSReportSender (Mail)": a report as mail (RFC 8460 section 5.3): multipart/report with
// report-type "tlsrpt", a short text and the gzipped report as application/tlsrpt+gzip, the
// TLS-Report-Domain and TLS-Report-Submitter fields, and the Subject the RFC asks for.

#include "mailauth/VTLSReportSender.h"

#include "mailauth/VReportMail.h"

namespace {

VReportMail MailOf(const VTLSReportSender::Report& report, std::string_view from,
                   std::string_view to) {
  VReportMail mail;
  mail.from = from;
  mail.to = to;
  mail.subject = "Report Domain: " + report.policyDomain + " Submitter: " + report.submitter +
                 " Report-ID: <" + report.reportID + ">";
  mail.messageIDDomain = report.submitter;
  mail.extraFields = "TLS-Report-Domain: " + report.policyDomain + "\r\n" +
                     "TLS-Report-Submitter: " + report.submitter + "\r\n";
  mail.contentType = "multipart/report; report-type=\"tlsrpt\"";
  mail.introduction = "This is the SMTP TLS report (RFC 8460) of " + report.submitter + " for " +
                      report.policyDomain + ".\r\nThe report is attached as " + report.fileName +
                      ".\r\n";
  mail.attachmentType = "application/tlsrpt+gzip";
  mail.fileName = report.fileName;
  mail.attachment = report.gzipped;
  return mail;
}

}  // namespace

std::string VTLSReportSender::FileName(std::string_view submitter, std::string_view domain,
                                       std::int64_t begin, std::int64_t end) {
  return std::string(submitter) + "!" + std::string(domain) + "!" + std::to_string(begin) + "!" +
         std::to_string(end) + ".json.gz";
}

std::string VTLSReportSender::MailText(const Report& report, std::string_view from,
                                       std::string_view to, std::uint32_t now,
                                       std::uint32_t messageNumber) {
  return ReportMailText(MailOf(report, from, to), now, messageNumber);
}

VStatus VTLSReportSender::QueueMail(const Report& report, std::string_view to) {
  return QueueReportMail(MailOf(report, SenderAddress(), to));
}
