// "VDMARCReportSender (Mail)": a report as mail (RFC 7489 7.2.1.1): the Subject the RFC asks
// for, a short text and the gzipped XML as an application/gzip attachment named as the RFC
// names it. Queued like the TLS reports: signed while the queue file is written.

#include "mailauth/VDMARCReportSender.h"

#include <ctime>
#include <memory>

#include "core/VServer.h"
#include "crypto/VDigest.h"
#include "queue/VAddress.h"
#include "queue/VEnvelope.h"
#include "queue/VMessageSigner.h"
#include "queue/VRFC822.h"
#include "queue/VTempFile.h"

namespace {

constexpr char kEOL[] = "\r\n";
constexpr std::size_t kBase64Line = 76;

std::string Bracketed(std::string_view address) {
  return "<" + std::string(address) + ">";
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
  const std::string boundary = "dmarc-" + std::to_string(messageNumber) + "-" + std::to_string(now);
  std::string text;
  text += "From: " + Bracketed(from) + kEOL;
  text += "To: " + Bracketed(to) + kEOL;
  text += "Subject: Report Domain: " + report.policyDomain + " Submitter: " + report.submitter +
          " Report-ID: " + Bracketed(report.reportID) + kEOL;
  text += ComposeDateHeader(now, 0);
  text += ComposeMessageIDHeader(messageNumber, report.submitter);
  text += "Auto-Submitted: auto-generated\r\nMIME-Version: 1.0\r\n";
  text += "Content-Type: multipart/mixed; boundary=\"" + boundary + "\"\r\n\r\n";
  text += "--" + boundary + kEOL;
  text += "Content-Type: text/plain; charset=us-ascii\r\n\r\n";
  text += "This is the DMARC aggregate report (RFC 7489) of " + report.submitter + " for " +
          report.policyDomain + ".\r\nThe report is attached as " + report.fileName + ".\r\n\r\n";
  text += "--" + boundary + kEOL;
  text += "Content-Type: application/gzip; name=\"" + report.fileName + "\"\r\n";
  text += "Content-Transfer-Encoding: base64\r\n";
  text += "Content-Disposition: attachment; filename=\"" + report.fileName + "\"\r\n\r\n";
  const std::string encoded = Base64Encode(report.gzipped);
  for (std::size_t at = 0; at < encoded.size(); at += kBase64Line) {
    text += encoded.substr(at, kBase64Line) + kEOL;
  }
  text += "\r\n--" + boundary + "--" + kEOL;
  return text;
}

VStatus VDMARCReportSender::QueueMail(const Report& report, std::string_view to) {
  const std::string from = SenderAddress();
  const auto now = static_cast<std::uint32_t>(std::time(nullptr));
  // Failures of the report itself go to the sender address, never to the domain.
  const std::optional<std::string> sender =
      FormTextEnvelope('P', static_cast<int>(VAddressStatus::kInactive), Bracketed(from), {}, now);
  const std::optional<std::string> recipient =
      FormTextEnvelope('R', static_cast<int>(VAddressStatus::kWaiting), Bracketed(to), {}, now);
  if (!sender || !recipient) {
    return VStatus::Error("the address cannot be queued");
  }
  std::unique_ptr<VTempFile> file = VTempFile::getFresh();
  if (file == nullptr) {
    return VStatus::Error("no queue file is available");
  }
  const std::string message = MailText(report, from, to, now, file->getFileID());
  const std::size_t headEnd = message.find("\r\n\r\n") + 4;
  const std::string_view head = std::string_view(message).substr(0, headEnd);
  const std::shared_ptr<VMessageSigner> signer = VMessageSigner::Installed();
  std::unique_ptr<VMessageSignature> signature =
      signer != nullptr ? signer->startSignature(head) : nullptr;
  file->writeString(FormOptionsLine(std::nullopt, true) + *sender + *recipient + kEOL);
  if (signature != nullptr) {
    file->startSignedText(std::move(signature), head);
  } else {
    file->writeString(head);
  }
  file->writeString(std::string_view(message).substr(headEnd));
  return VTempFile::submitComposed(std::move(file));
}
