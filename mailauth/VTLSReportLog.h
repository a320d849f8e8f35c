#pragma once
// VTLSReportLog: what outgoing deliveries learn about the TLS of each recipient domain, kept
// for the daily SMTP TLS reports (RFC 8460). The delivery channels record one result per
// connection attempt that reached the point where the domain's policy applied: a session that
// started TLS as the policy asked, or the reason it did not. Any thread may record.

#include <string>
#include <string_view>
#include <vector>

#include "core/VIPAddress.h"

// The policy that applied to a connection (RFC 8460 4.4, "policy-type").
enum class VTLSPolicyType { kSTS, kTLSA, kNoPolicyFound };

// A connection's outcome: success, or one of the failure types of RFC 8460 4.3.
enum class VTLSResultType {
  kSuccess,
  kStartTLSNotSupported,     // "starttls-not-supported"
  kCertificateHostMismatch,  // "certificate-host-mismatch"
  kCertificateExpired,       // "certificate-expired"
  kCertificateNotTrusted,    // "certificate-not-trusted"
  kValidationFailure,        // "validation-failure"
  kTLSAInvalid,              // "tlsa-invalid"
  kDNSSECInvalid,            // "dnssec-invalid"
  kDANERequired,             // "dane-required"
  kSTSPolicyFetchError,      // "sts-policy-fetch-error"
  kSTSPolicyInvalid,         // "sts-policy-invalid"
  kSTSWebPKIInvalid,         // "sts-webpki-invalid"
};

// The RFC 8460 names: "sts", "tlsa", "no-policy-found"; "starttls-not-supported", ...
std::string_view TLSPolicyTypeName(VTLSPolicyType type);
std::string_view TLSResultTypeName(VTLSResultType type);

struct VTLSSessionResult {
  std::string policyDomain;  // the recipient domain, lower case
  VTLSPolicyType policyType = VTLSPolicyType::kNoPolicyFound;
  std::vector<std::string> policyStrings;  // the MTA-STS policy's lines, or the TLSA records
  std::string mxHost;                      // the receiving MX host's name ("" when unknown)
  VIPAddress sendingAddress;               // our end of the connection
  VIPAddress receivingAddress;             // the MX host's address (unset when never reached)
  std::string receivingHelo;               // the MX host's greeting name, when known
  VTLSResultType result = VTLSResultType::kSuccess;
  std::string failureDetail;  // a short human-readable reason
};

class VTLSReportLog {
 public:
  // Counts `result` for its domain and the current day.
  static void record(const VTLSSessionResult& result);
};
