// The names of the policy and result types; the counts go to the running VTLSReportStore.

#include "mailauth/VTLSReportLog.h"

#include "mailauth/VTLSReportStore.h"

std::string_view TLSPolicyTypeName(VTLSPolicyType type) {
  switch (type) {
    case VTLSPolicyType::kSTS:
      return "sts";
    case VTLSPolicyType::kTLSA:
      return "tlsa";
    case VTLSPolicyType::kNoPolicyFound:
      break;
  }
  return "no-policy-found";
}

std::string_view TLSResultTypeName(VTLSResultType type) {
  switch (type) {
    case VTLSResultType::kSuccess:
      return "success";
    case VTLSResultType::kStartTLSNotSupported:
      return "starttls-not-supported";
    case VTLSResultType::kCertificateHostMismatch:
      return "certificate-host-mismatch";
    case VTLSResultType::kCertificateExpired:
      return "certificate-expired";
    case VTLSResultType::kCertificateNotTrusted:
      return "certificate-not-trusted";
    case VTLSResultType::kValidationFailure:
      return "validation-failure";
    case VTLSResultType::kTLSAInvalid:
      return "tlsa-invalid";
    case VTLSResultType::kDNSSECInvalid:
      return "dnssec-invalid";
    case VTLSResultType::kDANERequired:
      return "dane-required";
    case VTLSResultType::kSTSPolicyFetchError:
      return "sts-policy-fetch-error";
    case VTLSResultType::kSTSPolicyInvalid:
      return "sts-policy-invalid";
    case VTLSResultType::kSTSWebPKIInvalid:
      return "sts-webpki-invalid";
  }
  return "validation-failure";
}

void VTLSReportLog::record(const VTLSSessionResult& result) {
  VTLSReportStore::Record(result);
}
