// Processing a message's finished addresses on the dequeuer thread: delivery status
// notifications (failure reports and receipts, multipart/report as in RFC 1894) queued as new
// messages to the return path, and the in-place rewrite of the envelope lines.
//
// A report is stored durably before the addresses it reports get their final status: when
// it cannot be stored, those addresses are given back (they stay 'W' and the file stays for
// the next start), so a bounce is never lost.
//
// A report goes to the return path, which a stranger may have forged, and leaves signed with
// our domain. So it carries none of the stranger's text beyond the header block
// (text/rfc822-headers, whatever RET asked for; RFC 3462 allows headers only), its own
// Subject names no subject of theirs, and none is sent at all when our own sender checks
// found the return path's domain failing SPF or the From: domain failing DMARC.

#include "queue/VMessage.h"

#include <algorithm>
#include <array>
#include <vector>

#include "core/VMailHostName.h"
#include "core/VModule.h"
#include "core/VServer.h"
#include "queue/VEnvelope.h"
#include "queue/VFillCodes.h"
#include "queue/VMessageSigner.h"
#include "queue/VMessage_private.h"
#include "queue/VRFC822.h"
#include "queue/VRouter.h"
#include "queue/VSenderVerdict.h"
#include "queue/VTempFile.h"

namespace {

constexpr int kFailureReport = 4;
constexpr int kReceipt = 1;
constexpr std::size_t kReportLineMax = 255;
constexpr std::size_t kGivenAddressMax = 99;
constexpr std::size_t kCopyPiece = 4096;
constexpr std::size_t kFormalReportStart = 4096;
// How much of the stored header the search for our "Authentication-Results:" field reads: it
// comes right after our "Received:" line, and at its longest (five signatures) is a few KB.
constexpr std::size_t kResultsSearchMax = 64 * 1024;
constexpr char kEOL[] = "\r\n";

// A report being composed for one record.
struct VPendingReport {
  explicit VPendingReport(int reportKind) : kind(reportKind) {}
  int kind;
  bool tried = false;
  std::unique_ptr<VTempFile> file;
  std::string formalReport;
  std::vector<std::size_t> members;  // indices of the record's addresses it reports
};

// A reply text may span lines; inside a report a line end could start a MIME boundary.
std::string OneLine(std::string_view text) {
  std::string line(text);
  std::replace_if(
      line.begin(), line.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; }, ' ');
  return line;
}

std::string_view WithoutAngles(std::string_view address) {
  if (address.size() >= 2 && address.front() == '<' && address.back() == '>') {
    return address.substr(1, address.size() - 2);
  }
  return address;
}

// The report and template an address asks for, or none.
VPendingReport* ChooseReport(const VMessage& message, const addressDone& done,
                             VPendingReport& failure, VPendingReport& receipt,
                             const char*& templateText) {
  const addressOptions& options = done.theAddress->options();
  switch (done.status) {
    case VAddressStatus::kFailed:
      templateText = "Failed to deliver to '^0'";
      return options.receiptOnFailure ? &failure : nullptr;
    case VAddressStatus::kRelayed:
      templateText = "Message sent to '^0'";
      return options.receiptOnRelay ? &receipt : nullptr;
    case VAddressStatus::kDelivered:
      templateText = "Message delivered to '^0'";
      return options.receiptOnDelivery || message.receiptOnDelivered() ? &receipt : nullptr;
    case VAddressStatus::kWaiting:
    case VAddressStatus::kInactive:
      break;
  }
  return nullptr;
}

// The server's own reports are signed like its users' mail when they leave by relaying
// (the return path routes to a module that relays).
std::unique_ptr<VMessageSignature> SignatureForReport(std::string_view path,
                                                      std::string_view headerBlock) {
  const std::shared_ptr<VMessageSigner> signer = VMessageSigner::Installed();
  if (signer == nullptr || Router == nullptr) {
    return nullptr;
  }
  std::string domain;
  std::string localName;
  VModule* module = nullptr;
  const VRouteResult routed = Router->routeAddress(path, domain, localName, module);
  if (routed.isError() || module == nullptr || !module->relays()) {
    return nullptr;
  }
  return signer->startSignature(headerBlock);
}

bool HasReportableReturnPath(const VMessage& message) {
  const std::string_view returnPath = message.returnPath();
  return returnPath != tUnknownReturnPath && !returnPath.starts_with("<>");
}

// Composes the reports of a record; the indices of the addresses whose report could not be
// stored.
std::vector<bool> GenerateReports(messageDone& record) {
  VMessage& message = *record.theMessage;
  std::vector<bool> givenBack(record.addresses.size(), false);
  // A message the administrator deleted goes without a word to its sender.
  if (!HasReportableReturnPath(message) || message.deletedByAdministrator()) {
    return givenBack;
  }
  if (const std::string forged = message.forgedSenderReason(); !forged.empty()) {
    DequeuerLog(kLogMajor, "%f no report to %s: %s", message.fileID(), message.returnPath(),
                forged);
    return givenBack;
  }
  VPendingReport failure(kFailureReport);
  VPendingReport receipt(kReceipt);
  for (std::size_t i = 0; i < record.addresses.size(); ++i) {
    const char* templateText = nullptr;
    VPendingReport* report =
        ChooseReport(message, record.addresses[i], failure, receipt, templateText);
    if (report == nullptr) {
      continue;
    }
    if (!report->tried) {
      report->tried = true;
      report->file = message.createReceiptFile(report->kind, report->formalReport);
    }
    report->members.push_back(i);
    if (report->file != nullptr) {
      message.putReportLine(*report->file, record.addresses[i], templateText, report->formalReport);
    }
  }
  for (VPendingReport* report : {&failure, &receipt}) {
    if (!report->tried) {
      continue;
    }
    const bool stored = report->file != nullptr &&
                        message.submitReceiptFile(std::move(report->file), report->formalReport);
    if (!stored) {
      DequeuerLog(kLogCrashesOnly, "%f no report could be queued: %d address(es) given back",
                  message.fileID(), report->members.size());
      for (const std::size_t index : report->members) {
        givenBack[index] = true;
      }
    }
  }
  return givenBack;
}

}  // namespace

void ProcessMessageDone(messageDone& record) {
  VMessage& message = *record.theMessage;
  DequeuerLog(kLogLowLevel, "%f processing", message.fileID());
  const bool opened = message.openFile();  // once for the reports and every update
  // Reports first: an address gets its final status only once its report is on disk.
  const std::vector<bool> givenBack = GenerateReports(record);
  const std::uint32_t now = DequeuerNow();
  bool anyGivenBack = false;
  for (std::size_t i = 0; i < record.addresses.size(); ++i) {
    const addressDone& done = record.addresses[i];
    const VAddressStatus status = givenBack[i] ? kGivenBack : done.status;
    anyGivenBack = anyGivenBack || givenBack[i];
    const std::uint32_t stamp = status == kGivenBack ? done.theAddress->timeStamp() : now;
    if (opened && !message.updateEnvelope(*done.theAddress, status, stamp)) {
      DequeuerLog(kLogCrashesOnly, "%f failed to update address at %d", message.fileID(),
                  done.theAddress->filePosition());
    }
  }
  if (anyGivenBack) {
    MarkGivenBack(message);
  }
  if (opened) {
    message.closeFile();
  }
}

std::string VMessage::storeBoundary() const {
  const std::string digits = std::to_string(fileID_);
  std::string boundary(digits.size() < 12 ? 12 - digits.size() : 0, '0');
  boundary += digits;
  boundary += '@';
  boundary += ServerDomainName;
  return boundary;
}

std::unique_ptr<VTempFile> VMessage::createReceiptFile(int kind, std::string& formalReport) {
  const char* word = kind == kFailureReport ? "Undeliverable mail" : "Delivery report";
  const std::string_view path = returnPath();
  if (!HasReportableReturnPath(*this)) {
    return nullptr;
  }
  std::unique_ptr<VTempFile> file = VTempFile::getFresh();
  if (file == nullptr) {
    DequeuerLog(kLogMajor, "%f failed to generate '%s' message", fileID_, word);
    return nullptr;
  }
  DequeuerLog(kLogMajor, "%f generating a '%s' message", fileID_, word);
  const std::uint32_t now = DequeuerNow();
  const std::optional<std::string> sender =
      FormTextEnvelope('P', static_cast<int>(VAddressStatus::kInactive), "<>", {}, now);
  const std::optional<std::string> recipient =
      FormTextEnvelope('R', static_cast<int>(VAddressStatus::kWaiting), path, {}, now);
  if (!sender || !recipient) {
    VTempFile::discard(std::move(file));
    return nullptr;
  }
  const std::string boundary = storeBoundary();
  std::string envelope = FormOptionsLine(std::nullopt, true);  // reports are trusted messages
  envelope += *sender + *recipient + kEOL;
  file->writeString(envelope);
  // The message's own subject stays out: it is the sender's text, and the header part below
  // shows it to whoever sent it.
  std::string head = std::string("Subject: ") + word + kEOL;
  head += "From: MAIL-DAEMON";
  if (!ServerDomainName.empty()) {
    head += "@" + ServerDomainName;
  }
  head += kEOL;
  head += "To: " + std::string(path) + kEOL;
  head += ComposeDateHeader(now, localTimeDelta.load());
  // Each report is a message of its own: its ID comes from its own queue file.
  head += ComposeMessageIDHeader(file->getFileID(), ServerDomainName);
  head += "MIME-Version: 1.0\r\n";
  head += "Content-Type: multipart/report; report-type=delivery-status;\r\n";
  head += " boundary=\"" + boundary + "\"\r\n\r\n";  // '@' is not allowed unquoted
  std::unique_ptr<VMessageSignature> signature = SignatureForReport(path, head);
  if (signature != nullptr) {
    file->startSignedText(std::move(signature), head);
  } else {
    file->writeString(head);
  }
  file->writeString("--" + boundary + "\r\nContent-Type: text/plain\r\n\r\n");
  formalReport.clear();
  formalReport.reserve(kFormalReportStart);
  return file;
}

void VMessage::putReportLine(VTempFile& file, const struct addressDone& record,
                             std::string_view templateText, std::string& formalReport) {
  const VAddress& address = *record.theAddress;
  std::string given;  // the address as the client gave it
  if (openFile()) {
    std::array<char, kGivenAddressMax> bytes{};
    std::size_t got = 0;
    if (readFile(address.filePosition() + TextHeaderAddressBodyOffset(), bytes.data(), bytes.size(),
                 &got)) {
      given.assign(bytes.data(), got);
      given.resize(std::min(given.find_first_of("\r\n"), given.size()));
    }
    closeFile();
  }
  std::string block = FillCodes(templateText, {given}, kReportLineMax) + kEOL;
  if (record.theModule != nullptr) {
    block += std::string(record.theModule->name()) + " module reports: ";
  }
  if (record.report) {
    block += FillCodes(OneLine(*record.report), {address.address()}, kReportLineMax);
  }
  block += "\r\n\r\n";
  file.writeString(block);
  // A recipient named with ORCPT is reported by that name (RFC 3464), else as it was given.
  const std::string original = address.originalRecipient().empty()
                                   ? "rfc822;" + std::string(WithoutAngles(given))
                                   : address.originalRecipient();
  formalReport += std::string(kEOL) + "Original-Recipient: " + original + kEOL;
  formalReport += "Final-Recipient: rfc822;" + std::string(WithoutAngles(address.address())) + kEOL;
  formalReport += "Action: " + std::string(GetActionName(record.status)) + kEOL;
  formalReport += "Status: " + std::string(GetStatusCode(record.status)) + kEOL;
}

bool VMessage::submitReceiptFile(std::unique_ptr<VTempFile> file, const std::string& formalReport) {
  const std::string boundary = storeBoundary();
  std::string part = "\r\n--" + boundary + "\r\nContent-Type: message/delivery-status\r\n\r\n";
  if (envelopeID_) {
    part += "Original-Envelope-Id: " + *envelopeID_ + kEOL;
  }
  part += "Reporting-MTA: dns; " + MailHostName() + kEOL;  // RFC 3464 2.2.2: the MTA's name
  part += formalReport;
  file->writeString(part);
  if (openFile()) {
    // The header block only, whatever RET asked for (see the top of this file).
    const std::uint64_t end = headersEndOffset_;
    file->writeString("\r\n--" + boundary + "\r\nContent-Type: text/rfc822-headers\r\n\r\n");
    std::array<char, kCopyPiece> piece{};
    for (std::uint64_t offset = messageOffset_; offset < end;) {
      const auto wanted =
          static_cast<std::size_t>(std::min<std::uint64_t>(kCopyPiece, end - offset));
      std::size_t got = 0;
      if (!readFile(offset, piece.data(), wanted, &got) || got == 0) {
        break;
      }
      file->writeBuffer(piece.data(), got);
      offset += got;
    }
    closeFile();
  }
  file->writeString("\r\n--" + boundary + "--\r\n");
  const std::uint32_t reportID = file->getFileID();
  if (!VTempFile::submit(std::move(file))) {
    DequeuerLog(kLogCrashesOnly, "%f failed to store its report %f", fileID_, reportID);
    return false;
  }
  return true;
}

std::string VMessage::forgedSenderReason() {
  const std::uint64_t end = std::min<std::uint64_t>(std::max(headersEndOffset_, messageOffset_),
                                                    messageOffset_ + kResultsSearchMax);
  std::string header(static_cast<std::size_t>(end - messageOffset_), '\0');
  std::size_t got = 0;
  if (header.empty() || !readFile(messageOffset_, header.data(), header.size(), &got)) {
    return {};
  }
  header.resize(got);
  return ForgedSenderReasonInHeader(header, ServerDomainName);
}
