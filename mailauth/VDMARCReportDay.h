#pragma once
// VDMARCReportDay: the DMARC evaluations of one UTC day, counted as the daily aggregate reports
// (RFC 7489 7.2) need them: per policy domain (where the record was found) the record as last
// seen, its "rua" addresses, and one row per distinct source address, identifiers, results and
// disposition with the number of messages that had them. Pure data: no locks, no files.
// Bounded: past kDomainsMax domains a day's new domains are left out; past kRowsMax rows a
// domain's new rows are only counted as omitted (the report says how many).
// The day file (VDMARCReportDay_JSON.cpp) is JSON with the report's element names.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/VStatus.h"
#include "mailauth/VDMARCReport.h"

// One message's evaluation under one domain's record.
struct VDMARCEvaluation {
  VDMARCPublishedPolicy policy;  // policy.domain: where the record was found
  std::string reportURIs;        // the record's "rua", as written
  VDMARCReportRow row;           // its count is ignored: one message
};

struct VDMARCDomainCounts {
  VDMARCPublishedPolicy policy;
  std::string reportURIs;
  std::vector<VDMARCReportRow> rows;
  std::uint64_t omitted = 0;  // messages of rows beyond kRowsMax
};

class VDMARCReportDay {
 public:
  static constexpr std::size_t kDomainsMax = 5000;
  static constexpr std::size_t kRowsMax = 1000;
  static constexpr std::size_t kAuthResultsMax = 8;  // DKIM results of one row
  static constexpr std::size_t kReasonsMax = 4;
  static constexpr std::size_t kTextMax = 255;  // each name and the "rua" text

  // A day is named "YYYY-MM-DD" (UTC), as the TLS report days; also the day file's name.
  explicit VDMARCReportDay(std::string day) : day_(std::move(day)) {}
  const std::string& day() const { return day_; }
  // When the counts begin, in seconds since 1970: 0 for the start of the day, later once a
  // report of the day's first part has left ("zelmora-admin dmarc-reports send" of today).
  std::int64_t since() const { return since_; }
  void setSince(std::int64_t since) { since_ = since; }

  // Counts one evaluation; false when a bound left it out entirely (a new domain past the
  // bound, or no policy domain). A new row past kRowsMax is counted as omitted.
  bool add(const VDMARCEvaluation& evaluation);
  // Adds another count of the same day (a file read back after a restart).
  void merge(const VDMARCReportDay& other);

  const std::map<std::string, VDMARCDomainCounts>& domains() const { return domains_; }
  bool empty() const { return domains_.empty(); }
  void removeDomain(const std::string& domain) { domains_.erase(domain); }

  // What a report names besides the counts.
  struct ReportHeader {
    std::string orgName;
    std::string email;
    std::string reportID;
    std::int64_t begin = 0;
    std::int64_t end = 0;
  };
  // The aggregate report of one domain of the day (nothing when the day has no such domain).
  std::optional<VDMARCAggregateReport> report(const std::string& domain,
                                              const ReportHeader& header) const;

  // ---- JSON (VDMARCReportDay_JSON.cpp) ---------------------------------------------------------
  std::string fileText() const;
  static VResult<VDMARCReportDay> FromFileText(std::string_view day, std::string_view text);

 private:
  VDMARCDomainCounts* domainFor(const VDMARCPublishedPolicy& policy, const std::string& uris);
  static void addRow(VDMARCDomainCounts& counts, const VDMARCReportRow& row, std::uint64_t count);

  std::string day_;
  std::int64_t since_ = 0;
  std::map<std::string, VDMARCDomainCounts> domains_;
};
