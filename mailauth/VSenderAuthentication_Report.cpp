// "VSenderAuthentication (Report)": a message's DMARC evaluations as the aggregate reports
// count them (RFC 7489 7.2): the record found, the disposition applied, the aligned results
// and the raw SPF and DKIM results with their domains.

#include "mailauth/VSenderAuthentication.h"

namespace {

const char* PassOrFail(bool passed) {
  return passed ? "pass" : "fail";
}

const char* AlignmentName(VDMARCAlignment alignment) {
  return alignment == VDMARCAlignment::kStrict ? "s" : "r";
}

VDMARCPublishedPolicy PublishedPolicy(const VDMARCResult& result) {
  VDMARCPublishedPolicy policy;
  policy.domain = result.recordDomain;
  policy.adkim = AlignmentName(result.record.dkimAlignment);
  policy.aspf = AlignmentName(result.record.spfAlignment);
  policy.p = DMARCPolicyName(result.record.policy);
  policy.sp =
      result.record.hasSubdomainPolicy ? DMARCPolicyName(result.record.subdomainPolicy) : "";
  policy.pct = result.record.percent;
  return policy;
}

}  // namespace

std::vector<VDMARCEvaluation> VSenderAuthentication::reportEvaluations() const {
  std::vector<VDMARCEvaluation> evaluations;
  if (!finished_ || verdict_ == Verdict::kTryLater) {
    return evaluations;
  }
  const char* disposition = verdict_ == Verdict::kReject       ? "reject"
                            : verdict_ == Verdict::kQuarantine ? "quarantine"
                                                               : "none";
  VDMARCReportRow common;
  common.sourceIP = spfClient_;
  common.disposition = disposition;
  common.envelopeFrom = report_.mailFrom.empty() ? std::string() : spfDomain_;
  for (const VDKIMSignatureResult& signature : report_.dkim) {
    common.dkim.push_back(
        {signature.domain, signature.selector, std::string(DKIMResultWord(signature.result))});
  }
  common.spf.push_back({spfDomain_, report_.mailFrom.empty() ? "helo" : "mfrom",
                        VSPFCheck::ResultName(spf_.result)});
  for (const VDMARCResult& result : dmarcResults_) {
    if (result.recordDomain.empty() || result.record.aggregateReportURIs.empty()) {
      continue;  // no record, or no one asked for reports
    }
    VDMARCEvaluation evaluation{PublishedPolicy(result), result.record.aggregateReportURIs, common};
    VDMARCReportRow& row = evaluation.row;
    row.headerFrom = result.fromDomain;
    row.dkimAligned = PassOrFail(result.dkimAligned);
    row.spfAligned = PassOrFail(result.spfAligned);
    // A failure the domain asked to have refused or quarantined, handled more mildly: by the
    // record's own sampling, or because this server does not enforce the policies.
    if (result.status == VDMARCStatus::kFail &&
        DMARCPolicyName(result.requestedPolicy) != std::string_view(disposition)) {
      row.reasons.push_back(result.appliedPolicy != result.requestedPolicy ? "sampled_out"
                                                                           : "local_policy");
    }
    evaluations.push_back(std::move(evaluation));
  }
  return evaluations;
}
