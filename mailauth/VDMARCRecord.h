#pragma once
// VDMARCRecord: one DMARC policy record (RFC 7489 6.3, 6.4) as read from the TXT record at
// "_dmarc.<domain>". A value type; parsing is pure (no DNS), so the fuzz target and the tests
// drive it alone.

#include <string>
#include <string_view>

#include "core/VStatus.h"

// What the domain owner asks receivers to do with mail that fails (the "p" and "sp" tags).
enum class VDMARCPolicy { kNone, kQuarantine, kReject };

// "r" (relaxed: the same organizational domain) or "s" (strict: the same name).
enum class VDMARCAlignment { kRelaxed, kStrict };

// The tag word: "none", "quarantine", "reject".
const char* DMARCPolicyName(VDMARCPolicy policy);

struct VDMARCRecord {
  VDMARCPolicy policy = VDMARCPolicy::kNone;
  // "sp"; when absent, subdomains get `policy`.
  VDMARCPolicy subdomainPolicy = VDMARCPolicy::kNone;
  bool hasSubdomainPolicy = false;
  // "pct": the share of failing mail the policy is applied to, 0..100.
  int percent = 100;
  VDMARCAlignment dkimAlignment = VDMARCAlignment::kRelaxed;  // "adkim"
  VDMARCAlignment spfAlignment = VDMARCAlignment::kRelaxed;   // "aspf"
  // The reporting tags, kept as written; nothing here sends reports.
  std::string aggregateReportURIs;  // "rua"
  std::string failureReportURIs;    // "ruf"
  // True when "p" was missing or unreadable (or "sp" unreadable) and the record is read as
  // "p=none" because it names a valid "rua" address (RFC 7489 6.6.3 step 6).
  bool policyFromReportAddress = false;

  // The record `text` (its TXT strings joined). Errors: the record is not a DMARC record or its
  // tag-list is malformed (a tag without "=", a bad tag name, a tag given twice), "pct",
  // "adkim" or "aspf" has a value outside its syntax, or "p" is missing or unreadable with no
  // valid "rua" address to fall back on. Unknown tags are ignored, as are the values of the
  // reporting tags "fo", "rf" and "ri", which do not change what happens to the message.
  static VResult<VDMARCRecord> Parse(std::string_view text);

  // True when `text` begins with the "v=DMARC1" tag: records that do not are not DMARC
  // records at all and are passed over before records are counted (RFC 7489 6.6.3 step 2).
  static bool IsDMARCRecord(std::string_view text);
};
