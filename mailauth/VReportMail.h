#pragma once
// VReportMail: a daily report as mail (SMTP TLS reports, DMARC aggregate reports): a short text
// and the report as a base64 attachment, from the report address, queued as our own mail and
// signed while the queue file is written (the receivers check the signature before they read
// the report).

#include <cstdint>
#include <string>

#include "core/VStatus.h"

struct VReportMail {
  std::string from;  // the report address ("local@domain"); also the return path
  std::string to;
  std::string subject;
  std::string messageIDDomain;
  std::string extraFields;     // header fields of the report's kind, each ending in CR LF
  std::string contentType;     // the message's, without its boundary: "multipart/mixed"
  std::string introduction;    // the text part, CR LF line ends
  std::string attachmentType;  // "application/gzip"
  std::string fileName;
  std::string attachment;  // the bytes
};

// The whole message (header and body, CR LF line ends).
std::string ReportMailText(const VReportMail& mail, std::uint32_t now, std::uint32_t messageNumber);
// Queues the message; an error text for the log when it could not be queued. Failures of the
// report itself go back to `from`, never to the reported domain.
VStatus QueueReportMail(const VReportMail& mail);
