#pragma once
// The "Authentication-Results:" header field (RFC 8601) the server puts on mail from strangers:
// the SPF result of the sender, each DKIM signature's result and the DMARC result, under the
// server's domain as authserv-id, one result per line:
//
//   Authentication-Results: mail.example.net;
//   	spf=pass smtp.mailfrom=ann@example.org;
//   	dkim=fail (body hash did not verify) header.d=example.org header.s=sel ...;
//   	dmarc=pass (p=reject dis=none) header.from=example.org
//
// The field is written into the queue file before the body it reports on has arrived, so its
// room is set aside first (VAuthenticationBound) and the field padded to that room at the end
// (PadHeaderField); everything here is pure text work.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "mailauth/VDKIMVerifier.h"
#include "mailauth/VDMARC.h"
#include "mailauth/VSPF.h"

struct VAuthenticationReport {
  std::string authservID;  // the server's domain
  VSPFResult spfResult = VSPFResult::kNone;
  std::string spfReason;                   // shown for results other than "pass"
  std::string mailFrom;                    // the MAIL FROM address ("local@domain"); empty for "<>"
  std::string helo;                        // the HELO name, reported when MAIL FROM is empty
  std::vector<VDKIMSignatureResult> dkim;  // none: "dkim=none"
  VDMARCStatus dmarcStatus = VDMARCStatus::kNone;
  VDMARCPolicy requestedPolicy = VDMARCPolicy::kNone;
  VDMARCPolicy appliedPolicy = VDMARCPolicy::kNone;
  bool dmarcRecordFound = false;  // the comment then names "p" and the disposition
  std::string dmarcReason;        // the comment otherwise
  std::string fromDomain;         // of the "From:" field; empty when it has none
};

// Comments keep at most this many characters of a reason.
inline constexpr std::size_t kAuthReasonMax = 40;
// Values of properties (domains, selectors, addresses) are cut to this many characters: the
// field is informative, and its lines stay under the 998 characters RFC 5322 allows.
inline constexpr std::size_t kAuthValueMax = 200;

// The whole field, each line ending in CR LF.
std::string FormatAuthenticationResults(const VAuthenticationReport& report);

// The length of the longest field a report with these identities can give once its results
// are in: every result word and comment at their longest.
std::size_t AuthenticationResultsBound(const VAuthenticationReport& report);

// Fills `field` (lines ending in CR LF) up to exactly `length` bytes with blanks at the ends
// of its lines, keeping every line within 998 characters. False, and `field` unchanged, when
// it is longer than `length` or the blanks do not fit.
bool PadHeaderField(std::string& field, std::size_t length);

// Whether the text of a header field (name, colon and value, folded or not) is an
// "Authentication-Results:" field whose authserv-id is `authservID` (compared without regard
// to case).
bool ClaimsAuthServID(std::string_view fieldText, std::string_view authservID);

// The header block without its "Authentication-Results:" fields that claim `authservID`;
// `removed` counts them.
std::string WithoutForgedResults(std::string_view headerBlock, std::string_view authservID,
                                 int& removed);
