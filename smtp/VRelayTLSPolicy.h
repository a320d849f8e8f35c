#pragma once
// VRelayTLSPolicy: what TLS a delivery channel owes one relay (an MX host, a smart host or a
// named host), chosen before the channel greets it. DANE (authenticated TLSA records) comes
// before MTA-STS, which comes before "RequireTLSDomains"; without any of them, STARTTLS is
// used when offered and the mail goes in the clear otherwise.

#include <string>
#include <vector>

#include "mailauth/VTLSReportLog.h"
#include "net/VTLSARecord.h"

enum class VRelayTLSKind {
  kOpportunistic,  // STARTTLS when offered, any certificate, else the clear
  kRequired,       // "RequireTLSDomains" (or the smart host's setting): TLS, certificate checked
  kMTASTSTesting,  // as kOpportunistic, but failures are recorded for the reports
  kMTASTSEnforce,  // TLS and a certificate valid for the MX name, or a temporary failure
  kDANE,           // TLS and a certificate matching the TLSA records, or a temporary failure
};

struct VRelayTLSPolicy {
  VRelayTLSKind kind = VRelayTLSKind::kOpportunistic;
  std::string why;                          // shown on the host queue page: "MTA-STS id ...", ...
  std::string policyDomain;                 // the recipient domain the policy belongs to
  std::vector<std::string> policyStrings;   // for the TLS reports (RFC 8460 4.4)
  std::vector<VTLSARecord> tlsaRecords;     // kDANE: the usable records
  std::vector<std::string> referenceNames;  // names a DANE-TA certificate may bear

  bool tlsMandatory() const {
    return kind != VRelayTLSKind::kOpportunistic && kind != VRelayTLSKind::kMTASTSTesting;
  }
  VTLSPolicyType reportType() const {
    return kind == VRelayTLSKind::kDANE ? VTLSPolicyType::kTLSA
           : (kind == VRelayTLSKind::kMTASTSEnforce || kind == VRelayTLSKind::kMTASTSTesting)
               ? VTLSPolicyType::kSTS
               : VTLSPolicyType::kNoPolicyFound;
  }
};
