#pragma once
// VDMARC: the DMARC check of one message (RFC 7489): finds the policy record of the "From:"
// domain or of its organizational domain, decides whether SPF or DKIM passed for a domain
// aligned with it, and says which policy applies, with "pct" sampling. The outcomes of SPF and
// DKIM come in as plain values, and the TXT question goes through a function the caller hands
// in (the resolver's shape), so the check needs no name server and no other engine. Pure code:
// any thread may call it at once.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/VStatus.h"
#include "mailauth/VDMARCRecord.h"

// The result words of RFC 8601 2.7.x ("dmarc=...").
enum class VDMARCStatus { kNone, kPass, kFail, kTempError, kPermError };

const char* DMARCStatusName(VDMARCStatus status);

// What the message showed: the domain of its "From:" address and the identities SPF and DKIM
// authenticated.
struct VDMARCIdentifiers {
  std::string fromDomain;
  // The domain SPF checked (the MAIL FROM domain, or the HELO name for an empty MAIL FROM) and
  // whether its result was "pass"; any other SPF result aligns with nothing.
  std::string spfDomain;
  bool spfPassed = false;
  // The "d=" domain of each DKIM signature whose result was "pass".
  std::vector<std::string> dkimDomains;
};

struct VDMARCResult {
  VDMARCStatus status = VDMARCStatus::kNone;
  // The policy the record asks for this message ("p", or "sp" for a subdomain of the
  // organizational domain whose record was found there); kNone without a record.
  VDMARCPolicy requestedPolicy = VDMARCPolicy::kNone;
  // What to do with the message: kNone unless it failed; for a failure, the requested policy,
  // or the next milder one when "pct" sampling left it out (RFC 7489 6.6.4).
  VDMARCPolicy appliedPolicy = VDMARCPolicy::kNone;
  bool spfAligned = false;
  bool dkimAligned = false;
  std::string fromDomain;            // normalized
  std::string organizationalDomain;  // of fromDomain
  std::string recordDomain;          // where the record was found; empty without one
  VDMARCRecord record;               // valid when recordDomain is not empty
  // For people (logs, the admin tool): why there is no policy, what failed, or the DNS error.
  std::string reason;
};

class VDMARC {
 public:
  // The TXT records of a name (each record's strings joined), an empty list when the name has
  // none, or an error: "host name is unknown" for a name that does not exist, any other text
  // for a failure worth another try (VDNR::searchTXTRecords answers in this shape).
  using TXTLookup = std::function<VResult<std::vector<std::string>>(std::string_view name)>;
  // A number from 0 to 99, drawn afresh for every call: the message is in the "pct" sample
  // when the number is below "pct".
  using PercentSource = std::function<int()>;

  // The DMARC result of a message with these identifiers. Records come from `lookup`;
  // `percent` is asked only for a failure under a policy other than "none" with "pct" below
  // 100. A DNS failure gives kTempError; a malformed record, or several, kPermError; no record
  // (or a "From:" domain that is not a domain name DNS can hold, such as one in U-labels:
  // the caller hands A-labels) kNone.
  static VDMARCResult check(const VDMARCIdentifiers& identifiers, const TXTLookup& lookup,
                            const PercentSource& percent);
  // The percent source for the server: uniform, one generator per thread.
  static int RandomPercent();

  // ---- Policy discovery (VDMARC_Discovery.cpp) ------------------------------------------------
  // Finds the record for `result.fromDomain` (RFC 7489 6.6.3): "_dmarc.<From domain>", then,
  // when that name holds no DMARC record, "_dmarc.<organizational domain>". Fills recordDomain
  // and record, or sets status and reason and returns false.
  static bool discoverPolicy(VDMARCResult& result, const TXTLookup& lookup);

  // ---- Alignment (VDMARC.cpp) -------------------------------------------------------------------
  // True when `domain` aligns with `fromDomain` (both normalized): the same name (strict), or
  // the same organizational domain (relaxed).
  static bool aligned(std::string_view domain, std::string_view fromDomain, VDMARCAlignment mode);
};
