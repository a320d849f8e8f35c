#pragma once
// VDMARCReportXML: the XML of a DMARC aggregate report (RFC 7489 appendix C). Writing makes the
// document this server sends; reading takes what other receivers send, through libxml2 with
// its safe options only: no DTD is loaded, no entity is expanded, nothing is fetched from the
// network, and the document's size and depth are bounded before anything is kept.

#include <cstddef>
#include <string>
#include <string_view>

#include "core/VStatus.h"
#include "mailauth/VDMARCReport.h"

class VDMARCReportXML {
 public:
  // The largest document read (after decompression) and the most records kept of one report.
  static constexpr std::size_t kDocumentMax = 16 * 1024 * 1024;
  static constexpr std::size_t kRowsMax = 100000;

  // The "feedback" document of `report` (VDMARCReportXML_Write.cpp).
  static std::string Write(const VDMARCAggregateReport& report);
  // The report in `xml` (VDMARCReportXML_Read.cpp). Errors: too large, not well-formed XML, a
  // DTD or entity declaration, not a "feedback" document, or a required element missing.
  static VResult<VDMARCAggregateReport> Read(std::string_view xml);
};
