// "VDMARCReportSender (Mail)": a report as mail (RFC 7489 7.2.1.1): the Subject the RFC asks
// for, a short text and the gzipped XML as an application/gzip attachment named as the RFC
// names it.

#include "mailauth/VDMARCReportSender.h"

#include "mailauth/VReportMail.h"

namespace {

VReportMail MailOf(const VDMARCReportSender::Report& report, std::string_view from,
                   std::string_view to) {
  VReportMail mail;
  mail.from = from;
  mail.to = to;
  mail.subject = "Report Domain: " + report.policyDomain + " Submitter: " + report.submitter +
                 " Report-ID: <" + report.reportID + ">";
  mail.messageIDDomain = report.submitter;
  mail.contentType = "multipart/mixed";
  mail.introduction = "This is the DMARC aggregate report (RFC 7489) of " + report.submitter +
                      " for " + report.policyDomain + ".\r\nThe report is attached as " +
                      report.fileName + ".\r\n";
  mail.attachmentType = "application/gzip";
  mail.fileName = report.fileName;
  mail.attachment = report.gzipped;
  return mail;
}

}  // namespace

std::string VDMARCReportSender::FileName(std::string_view submitter, std::string_view domain,
                                         std::int64_t begin, std::int64_t end,
                                         std::string_view unique) {
  return std::string(submitter) + "!" + std::string(domain) + "!" + std::to_string(begin) + "!" +
         std::to_string(end) + "!" + std::string(unique) + ".xml.gz";
}

std::string VDMARCReportSender::MailText(const Report& report, std::string_view from,
                                         std::string_view to, std::uint32_t now,
                                         std::uint32_t messageNumber) {
  return ReportMailText(MailOf(report, from, to), now, messageNumber);
}

VStatus VDMARCReportSender::QueueMail(const Report& report, std::string_view to) {
  return QueueReportMail(MailOf(report, SenderAddress(), to));
}
