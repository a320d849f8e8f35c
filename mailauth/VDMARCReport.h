#pragma once
// VDMARCReport: one DMARC aggregate report (RFC 7489 appendix C, the "feedback" document) as
// plain values. The daily reports this server sends are made of it (VDMARCReportXML writes the
// XML), and the reports other receivers send to our domains are read into it (VDMARCReportXML
// reads the XML) before they are summarised. Pure data: no files, no locks.

#include <cstdint>
#include <string>
#include <vector>

// One authentication result of a record's <auth_results>: a DKIM signature (domain, selector,
// result: none, pass, fail, policy, neutral, temperror, permerror) or the SPF check (domain,
// scope "mfrom" or "helo", result: none, neutral, pass, fail, softfail, temperror, permerror).
struct VDMARCAuthResult {
  std::string domain;
  std::string selectorOrScope;  // DKIM: the selector ("" when unknown); SPF: the scope
  std::string result;
  bool operator==(const VDMARCAuthResult& other) const = default;
};

// One <record>: the messages of one source address with the same identifiers and results.
struct VDMARCReportRow {
  std::string sourceIP;  // the connecting client's address, as text
  std::uint64_t count = 0;
  // <policy_evaluated>: the disposition applied ("none", "quarantine", "reject") and whether
  // DKIM and SPF passed aligned ("pass" or "fail").
  std::string disposition = "none";
  std::string dkimAligned = "fail";
  std::string spfAligned = "fail";
  // Policy override reasons (<reason><type>: forwarded, sampled_out, local_policy, ...).
  std::vector<std::string> reasons;
  // <identifiers>
  std::string headerFrom;
  std::string envelopeFrom;  // the MAIL FROM domain; "" when the report leaves it out
  std::string envelopeTo;    // the recipient domain; "" when left out
  // <auth_results>
  std::vector<VDMARCAuthResult> dkim;
  std::vector<VDMARCAuthResult> spf;
  bool operator==(const VDMARCReportRow& other) const = default;
};

// <policy_published>: the record the reporter found for the domain.
struct VDMARCPublishedPolicy {
  std::string domain;
  std::string adkim = "r";  // "r" or "s"
  std::string aspf = "r";
  std::string p = "none";  // "none", "quarantine", "reject"
  std::string sp;          // "" when the record has none
  int pct = 100;
  std::string fo;  // "" when the record has none
  bool operator==(const VDMARCPublishedPolicy& other) const = default;
};

struct VDMARCAggregateReport {
  // <report_metadata>
  std::string orgName;
  std::string email;
  std::string extraContactInfo;  // "" when none
  std::string reportID;
  std::int64_t begin = 0;  // <date_range>, seconds since 1970 (UTC)
  std::int64_t end = 0;
  std::vector<std::string> errors;
  VDMARCPublishedPolicy policy;
  std::vector<VDMARCReportRow> rows;
  bool operator==(const VDMARCAggregateReport& other) const = default;
};
