#pragma once
// VDMARCReportAddress: where a domain's aggregate reports go. The "rua" tag of its DMARC
// record (RFC 7489 6.2, 6.3) lists URIs separated by commas, each with an optional size limit
// ("mailto:dmarc@example.org!10m": no report larger than 10 MiB, gzipped, to that address).
// Only mailto: URIs are used; the others are reported as skipped. An address in another
// organization (RFC 7489 7.1) takes reports only when that organization says so with a TXT
// record "<policy domain>._report._dmarc.<address domain>" beginning "v=DMARC1". Pure: the TXT
// answer comes in as values.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct VDMARCReportAddress {
  std::string mailbox;          // "local@domain"
  std::uint64_t sizeLimit = 0;  // bytes; 0: no limit
  std::string domain() const;   // lower case
};

struct VDMARCReportAddresses {
  std::vector<VDMARCReportAddress> mailto;
  std::vector<std::string> skipped;  // each: the URI and why, for the log
};

// The URIs of a "rua" value. Size units are powers of two (k, m, g, t; none: bytes).
VDMARCReportAddresses ParseDMARCReportURIs(std::string_view rua);

// True when reports about `policyDomain` may go to `addressDomain` only with that domain's
// consent: their organizational domains differ.
bool DMARCReportNeedsConsent(std::string_view policyDomain, std::string_view addressDomain);
// The name that holds the consent: "<policy domain>._report._dmarc.<address domain>".
std::string DMARCReportConsentName(std::string_view policyDomain, std::string_view addressDomain);
// True when one of the TXT records of that name begins with "v=DMARC1".
bool DMARCReportConsentGiven(const std::vector<std::string>& records);
