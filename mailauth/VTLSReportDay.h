#pragma once
// VTLSReportDay: the TLS results of one UTC day, counted per recipient (policy) domain, as the
// daily SMTP TLS reports (RFC 8460) need them: per policy (type, strings, MX hosts) the
// successful sessions and the failed ones, the failures grouped by result type, both ends'
// addresses, the MX host's name and greeting and a short detail. Pure data: no locks, no
// files. Bounded: past kDomainsMax domains a day's new domains are left out, past
// kFailureGroupsMax groups a policy's failures are still counted but give no new details.
// The day file (VTLSReportDay_JSON.cpp) is JSON; the report made from it is RFC 8460's.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/VStatus.h"
#include "mailauth/VTLSReportLog.h"

struct VTLSFailureGroup {
  VTLSResultType result = VTLSResultType::kValidationFailure;
  std::string sendingAddress;    // "" when unknown
  std::string receivingAddress;  // "" when the MX host was never reached
  std::string mxHost;
  std::string helo;
  std::string detail;
  auto key() const {
    return std::tie(result, sendingAddress, receivingAddress, mxHost, helo, detail);
  }
  bool operator<(const VTLSFailureGroup& other) const { return key() < other.key(); }
};

struct VTLSPolicyCounts {
  VTLSPolicyType type = VTLSPolicyType::kNoPolicyFound;
  std::vector<std::string> strings;
  std::set<std::string> mxHosts;
  std::uint64_t successes = 0;
  std::uint64_t failures = 0;  // all of them, also those beyond the groups' bound
  std::map<VTLSFailureGroup, std::uint64_t> failureGroups;
};

class VTLSReportDay {
 public:
  static constexpr std::size_t kDomainsMax = 5000;
  static constexpr std::size_t kPoliciesMax = 8;  // per domain: a policy that changed that day
  static constexpr std::size_t kFailureGroupsMax = 100;
  static constexpr std::size_t kMXHostsMax = 10;
  static constexpr std::size_t kTextMax = 255;  // each text of a failure group, strings

  // A day is named "YYYY-MM-DD" (UTC); also the day file's name without ".json".
  explicit VTLSReportDay(std::string day) : day_(std::move(day)) {}
  const std::string& day() const { return day_; }
  // The day of a time in seconds since 1970 (UTC), and the first second of a named day.
  static std::string DayOf(std::int64_t seconds);
  static std::optional<std::int64_t> DayStart(std::string_view day);

  // Counts one result; false when a bound left it out entirely (a new domain or policy).
  bool add(const VTLSSessionResult& result);
  // Adds another count of the same day (a file read back after a restart).
  void merge(const VTLSReportDay& other);

  using Policies = std::vector<VTLSPolicyCounts>;
  const std::map<std::string, Policies>& domains() const { return domains_; }
  bool empty() const { return domains_.empty(); }
  void removeDomain(const std::string& domain) { domains_.erase(domain); }

  // ---- JSON (VTLSReportDay_JSON.cpp) ---------------------------------------------------------
  // The day file's text, and the count read back from one (an error for text that is not one).
  std::string fileText() const;
  static VResult<VTLSReportDay> FromFileText(std::string_view day, std::string_view text);

  // What a report names besides the counts.
  struct ReportHeader {
    std::string organization;  // "organization-name"
    std::string contact;       // "contact-info"
    std::string reportID;      // "report-id"
  };
  // The RFC 8460 report for one domain of the day (nothing when the day has no such domain).
  std::optional<std::string> reportJSON(std::string_view domain, const ReportHeader& header) const;

 private:
  VTLSPolicyCounts* policyFor(const VTLSSessionResult& result);

  std::string day_;
  std::map<std::string, Policies> domains_;
};
