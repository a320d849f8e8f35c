// A report as mail, and its way into the queue.

#include "mailauth/VReportMail.h"

#include <ctime>
#include <memory>
#include <optional>
#include <string_view>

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

std::string ReportMailText(const VReportMail& mail, std::uint32_t now,
                           std::uint32_t messageNumber) {
  const std::string boundary =
      "report-" + std::to_string(messageNumber) + "-" + std::to_string(now);
  std::string text;
  text += "From: " + Bracketed(mail.from) + kEOL;
  text += "To: " + Bracketed(mail.to) + kEOL;
  text += "Subject: " + mail.subject + kEOL;
  text += ComposeDateHeader(now, 0);
  text += ComposeMessageIDHeader(messageNumber, mail.messageIDDomain);
  text += mail.extraFields;
  text += "Auto-Submitted: auto-generated\r\nMIME-Version: 1.0\r\n";
  text += "Content-Type: " + mail.contentType + ";\r\n\tboundary=\"" + boundary + "\"\r\n\r\n";
  text += "--" + boundary + kEOL;
  text += "Content-Type: text/plain; charset=us-ascii\r\n\r\n";
  text += mail.introduction + kEOL;
  text += "--" + boundary + kEOL;
  text += "Content-Type: " + mail.attachmentType + "; name=\"" + mail.fileName + "\"\r\n";
  text += "Content-Transfer-Encoding: base64\r\n";
  text += "Content-Disposition: attachment; filename=\"" + mail.fileName + "\"\r\n\r\n";
  const std::string encoded = Base64Encode(mail.attachment);
  for (std::size_t at = 0; at < encoded.size(); at += kBase64Line) {
    text += encoded.substr(at, kBase64Line) + kEOL;
  }
  text += "\r\n--" + boundary + "--" + kEOL;
  return text;
}

VStatus QueueReportMail(const VReportMail& mail) {
  const auto now = static_cast<std::uint32_t>(std::time(nullptr));
  const std::optional<std::string> sender = FormTextEnvelope(
      'P', static_cast<int>(VAddressStatus::kInactive), Bracketed(mail.from), {}, now);
  const std::optional<std::string> recipient = FormTextEnvelope(
      'R', static_cast<int>(VAddressStatus::kWaiting), Bracketed(mail.to), {}, now);
  if (!sender || !recipient) {
    return VStatus::Error("the address cannot be queued");
  }
  std::unique_ptr<VTempFile> file = VTempFile::getFresh();
  if (file == nullptr) {
    return VStatus::Error("no queue file is available");
  }
  const std::string message = ReportMailText(mail, now, file->getFileID());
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
