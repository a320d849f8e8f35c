#pragma once
// VTLSReportInbox: the SMTP TLS reports (RFC 8460) other servers send to a domain's
// "TLSReportAddress". Delivery keeps the mail as any other; besides, the report it carries
// (an application/tlsrpt+gzip or application/tlsrpt+json part, or a whole message of that
// type) is read and its counts added to the domain's summary of the report's day:
// "TLSReports/<day>.json" in the domain's folder, one entry per report (a report that comes
// twice counts once). The admin page of the domain shows the summaries.
//
// Reading is pure and bounded: the message, the part and the unpacked JSON are capped, and
// anything that is not a report is an error value (logged by the caller, the mail kept).
// Writing a summary is serialised by a process-wide lock (a leaf).

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/VStatus.h"

// One policy of a received report, summarised.
struct VTLSReceivedPolicy {
  std::string type;    // "sts", "tlsa", "no-policy-found"
  std::string domain;  // "policy-domain"
  std::vector<std::string> strings;
  std::uint64_t successes = 0;
  std::uint64_t failures = 0;
  std::map<std::string, std::uint64_t> failuresByType;    // "result-type" -> sessions
  std::map<std::string, std::uint64_t> failuresBySender;  // "sending-mta-ip" -> sessions
};

struct VTLSReceivedReport {
  std::string organization;
  std::string reportID;
  std::string contact;
  std::string day;  // the UTC day of "start-datetime", "YYYY-MM-DD"
  std::vector<VTLSReceivedPolicy> policies;
};

class VTLSReportInbox {
 public:
  static constexpr std::size_t kMessageMax = 4 * 1024 * 1024;  // read of a delivered message
  static constexpr std::size_t kJSONMax = 8 * 1024 * 1024;     // a report, unpacked
  static constexpr std::size_t kPoliciesMax = 100;
  static constexpr std::size_t kGroupsMax = 100;  // failure types and senders kept per policy
  static constexpr std::size_t kReportsPerDayMax = 1000;
  static constexpr std::size_t kTextMax = 255;
  static constexpr const char* tFolderName = "TLSReports";

  // A report's JSON, gzipped or not.
  static VResult<VTLSReceivedReport> ParseReport(std::string_view bytes, bool gzipped);
  // The report a whole message (CR LF or LF line ends) carries; an error when it carries none
  // or a broken one.
  static VResult<VTLSReceivedReport> ReportOfMessage(std::string_view message);

  // Adds the report to the summary of its day in `folder` (made when missing); false, with
  // nothing changed, when the report was already there.
  static VResult<bool> AddToSummary(const std::string& folder, const VTLSReceivedReport& report);
  // The days with a summary in `folder`, newest first, and one day's reports.
  static std::vector<std::string> SummaryDays(const std::string& folder);
  static VResult<std::vector<VTLSReceivedReport>> ReadSummary(const std::string& folder,
                                                              std::string_view day);
};
