#pragma once
// VReportPart: the report attached to a received report message (SMTP TLS reports, DMARC
// aggregate reports): the first part of the MIME tree a kind of report accepts, forwarded
// messages passed over (a report forwarded to us is not addressed to us), with its transfer
// encoding undone. Pure: the message is in memory.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "core/VStatus.h"

struct bodyElem;

struct VReportPart {
  std::string contentType;  // as the parser gives them
  std::string subtype;
  std::string body;  // decoded
};

// The report part of `message`, at most `messageMax` bytes long. `isReport` says whether a
// single (not multipart) part holds a report; `noPart` is the error text when none does.
VResult<VReportPart> FindReportPart(std::string_view message, std::size_t messageMax,
                                    const std::function<bool(const bodyElem&)>& isReport,
                                    std::string_view noPart);
