#pragma once
// VDMARCReportInbox: the DMARC aggregate reports (RFC 7489 7.2) other receivers send to a
// domain's "DMARCReportAddress". Delivery keeps the mail as any other; besides, the report it
// carries (a gzip or zip attachment, a bare XML part, or a whole message of one of those
// types) is read through VDMARCReportXML and summarised into the summary of the report's day,
// "DMARCReports/<day>.json" in the domain's folder (the day: the report's begin date, UTC):
// per report, its reporter and policy domain, per source address the messages, SPF and DKIM
// passes and failures, DMARC alignment and dispositions, and whether the address is one of
// this server's. A report that comes twice (the same reporter and report id) counts once.
//
// Reading and summarising are pure and bounded (the message, the part, the unpacked document,
// the sources kept); anything that is not a report is an error value (logged by the caller,
// the mail kept). Writing a summary is serialised by a process-wide lock (a leaf); the summary
// files are bounded too (reports and sources per day, days kept).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/VStatus.h"
#include "mailauth/VDMARCReport.h"

// The messages of one source address in one report.
struct VDMARCSourceSummary {
  std::string address;  // "" for the sources past kSourcesPerReportMax, taken together
  bool ours = false;    // one of this server's addresses
  std::uint64_t messages = 0;
  std::uint64_t spfPass = 0;  // an SPF check passed (aligned or not)
  std::uint64_t spfFail = 0;
  std::uint64_t dkimPass = 0;  // a DKIM signature verified (aligned or not)
  std::uint64_t dkimFail = 0;
  std::uint64_t alignedPass = 0;  // DMARC passed: aligned SPF or aligned DKIM
  std::uint64_t alignedFail = 0;
  std::map<std::string, std::uint64_t> dispositions;  // "none", "quarantine", "reject"
  bool operator==(const VDMARCSourceSummary& other) const = default;
};

struct VDMARCReceivedReport {
  std::string orgName;
  std::string reportID;
  std::string email;
  std::string day;  // the UTC day of the report's begin, "YYYY-MM-DD"
  std::int64_t begin = 0;
  std::int64_t end = 0;
  std::string policyDomain;
  std::string policy;  // as published: "p=reject sp=none pct=100 adkim=r aspf=r"
  std::vector<VDMARCSourceSummary> sources;  // by address; the rest ("") last
  bool operator==(const VDMARCReceivedReport& other) const = default;
};

class VDMARCReportInbox {
 public:
  static constexpr std::size_t kMessageMax = 12 * 1024 * 1024;  // read of a delivered message
  static constexpr std::size_t kSourcesPerReportMax = 500;
  static constexpr std::size_t kReportsPerDayMax = 1000;
  static constexpr std::size_t kSourcesPerDayMax = 20000;
  static constexpr std::size_t kDaysKept = 120;  // older summaries are removed
  static constexpr const char* tFolderName = "DMARCReports";

  // A report's bytes: gzip, zip (the first *.xml entry) or XML, told by their first bytes.
  static VResult<VDMARCAggregateReport> ParseReport(std::string_view bytes);
  // The report a whole message (CR LF or LF line ends) carries; an error when it carries none
  // or a broken one.
  static VResult<VDMARCAggregateReport> ReportOfMessage(std::string_view message);

  // The summary of `report`; `isOurs` tells this server's addresses.
  static VDMARCReceivedReport Summarise(const VDMARCAggregateReport& report,
                                        const std::function<bool(std::string_view)>& isOurs);

  // Adds the summary to its day in `folder` (made when missing); false, with nothing changed,
  // when the report was already there. Removes the oldest days past kDaysKept.
  static VResult<bool> AddToSummary(const std::string& folder, const VDMARCReceivedReport& report);
  // The days with a summary in `folder`, newest first, and one day's reports.
  static std::vector<std::string> SummaryDays(const std::string& folder);
  static VResult<std::vector<VDMARCReceivedReport>> ReadSummary(const std::string& folder,
                                                                std::string_view day);
};
