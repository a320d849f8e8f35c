// Counting one day's DMARC evaluations per policy domain and row, within the bounds.

#include "mailauth/VDMARCReportDay.h"

#include <algorithm>
#include <tuple>

namespace {

std::string Limited(std::string_view text) {
  std::string out(text.substr(0, VDMARCReportDay::kTextMax));
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20) {
      c = ' ';  // a name stays one line in files and reports
    }
  }
  return out;
}

VDMARCAuthResult LimitedResult(const VDMARCAuthResult& result) {
  return {Limited(result.domain), Limited(result.selectorOrScope), Limited(result.result)};
}

// The row as it is kept: texts cut, lists bounded, no count.
VDMARCReportRow KeptRow(const VDMARCReportRow& row) {
  VDMARCReportRow kept;
  kept.sourceIP = Limited(row.sourceIP);
  kept.disposition = Limited(row.disposition);
  kept.dkimAligned = Limited(row.dkimAligned);
  kept.spfAligned = Limited(row.spfAligned);
  for (std::size_t i = 0; i < row.reasons.size() && i < VDMARCReportDay::kReasonsMax; ++i) {
    kept.reasons.push_back(Limited(row.reasons[i]));
  }
  kept.headerFrom = Limited(row.headerFrom);
  kept.envelopeFrom = Limited(row.envelopeFrom);
  kept.envelopeTo = Limited(row.envelopeTo);
  for (std::size_t i = 0; i < row.dkim.size() && i < VDMARCReportDay::kAuthResultsMax; ++i) {
    kept.dkim.push_back(LimitedResult(row.dkim[i]));
  }
  for (std::size_t i = 0; i < row.spf.size() && i < VDMARCReportDay::kAuthResultsMax; ++i) {
    kept.spf.push_back(LimitedResult(row.spf[i]));
  }
  return kept;
}

// Rows of the same key are counted together; the count is not part of the key.
bool SameKey(const VDMARCReportRow& a, const VDMARCReportRow& b) {
  const auto key = [](const VDMARCReportRow& row) {
    return std::tie(row.sourceIP, row.disposition, row.dkimAligned, row.spfAligned, row.reasons,
                    row.headerFrom, row.envelopeFrom, row.envelopeTo, row.dkim, row.spf);
  };
  return key(a) == key(b);
}

VDMARCPublishedPolicy KeptPolicy(const VDMARCPublishedPolicy& policy) {
  VDMARCPublishedPolicy kept = policy;
  kept.domain = Limited(policy.domain);
  kept.fo = Limited(policy.fo);
  kept.pct = std::clamp(policy.pct, 0, 100);
  return kept;
}

}  // namespace

VDMARCDomainCounts* VDMARCReportDay::domainFor(const VDMARCPublishedPolicy& policy,
                                               const std::string& uris) {
  if (policy.domain.empty()) {
    return nullptr;
  }
  const std::string name = Limited(policy.domain);
  auto domain = domains_.find(name);
  if (domain == domains_.end()) {
    if (domains_.size() >= kDomainsMax) {
      return nullptr;
    }
    domain = domains_.emplace(name, VDMARCDomainCounts()).first;
  }
  // The record as last seen: a domain that changed it during the day gets the newer one.
  domain->second.policy = KeptPolicy(policy);
  if (!uris.empty()) {
    domain->second.reportURIs = Limited(uris);
  }
  return &domain->second;
}

void VDMARCReportDay::addRow(VDMARCDomainCounts& counts, const VDMARCReportRow& row,
                             std::uint64_t count) {
  const VDMARCReportRow kept = KeptRow(row);
  auto same = std::find_if(counts.rows.begin(), counts.rows.end(),
                           [&](const VDMARCReportRow& other) { return SameKey(other, kept); });
  if (same != counts.rows.end()) {
    same->count += count;
  } else if (counts.rows.size() < kRowsMax) {
    counts.rows.push_back(kept);
    counts.rows.back().count = count;
  } else {
    counts.omitted += count;
  }
}

bool VDMARCReportDay::add(const VDMARCEvaluation& evaluation) {
  VDMARCDomainCounts* counts = domainFor(evaluation.policy, evaluation.reportURIs);
  if (counts == nullptr) {
    return false;
  }
  addRow(*counts, evaluation.row, 1);
  return true;
}

void VDMARCReportDay::merge(const VDMARCReportDay& other) {
  for (const auto& [name, theirs] : other.domains_) {
    VDMARCDomainCounts* ours = domainFor(theirs.policy, theirs.reportURIs);
    if (ours == nullptr) {
      continue;
    }
    for (const VDMARCReportRow& row : theirs.rows) {
      addRow(*ours, row, row.count);
    }
    ours->omitted += theirs.omitted;
  }
}

std::optional<VDMARCAggregateReport> VDMARCReportDay::report(const std::string& domain,
                                                             const ReportHeader& header) const {
  const auto found = domains_.find(domain);
  if (found == domains_.end()) {
    return std::nullopt;
  }
  VDMARCAggregateReport report;
  report.orgName = header.orgName;
  report.email = header.email;
  report.reportID = header.reportID;
  report.begin = header.begin;
  report.end = header.end;
  report.policy = found->second.policy;
  report.rows = found->second.rows;
  if (found->second.omitted > 0) {
    report.errors.push_back(std::to_string(found->second.omitted) +
                            " messages are not itemised: too many distinct rows");
  }
  return report;
}
