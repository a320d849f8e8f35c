#pragma once
// Sender Policy Framework (RFC 7208): whether a client address may send mail for a domain.
// check_host() with every mechanism, modifier and macro, the processing limits of 4.6.4 and
// the seven results. The DNS questions go through an injected Lookup, so the engine runs on
// the server's resolver and in tests on a table of records alike.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/VIPAddress.h"
#include "core/VStatus.h"
#include "net/VSPFMacros.h"

class VSPFRecord;

enum class VSPFResult { kNone, kNeutral, kPass, kFail, kSoftFail, kTempError, kPermError };

class VSPFCheck {
 public:
  enum class QueryType { kTXT, kA, kAAAA, kMX, kPTR };
  // The records of `name` (texts: a TXT record's strings joined, an address, MX host names in
  // order of preference, PTR host names), an empty list when the name has none of that type,
  // the error kNoSuchName when the name does not exist, any other error for a temporary
  // failure (time-out, SERVFAIL). VDNR's lookups answer in this shape.
  using Lookup = std::function<VResult<std::vector<std::string>>(QueryType, const std::string&)>;
  static constexpr const char* kNoSuchName = "host name is unknown";

  // RFC 7208 4.6.4.
  static constexpr int kDNSTermsMax = 10;
  static constexpr int kVoidLookupsMax = 2;
  static constexpr std::size_t kMXNamesMax = 10;
  static constexpr std::size_t kPTRNamesMax = 10;

  struct Verdict {
    VSPFResult result = VSPFResult::kNone;
    std::string reason;       // the matched term and its domain, or what went wrong
    std::string explanation;  // from "exp=", on "fail" only
  };

  // The lower-case word of a result: "none", "pass", "permerror"...
  static const char* ResultName(VSPFResult result);

  // One check at a time per object (it keeps the counts of the check under way).
  // `receiver` is the %{r} of explanations: the checking server's domain.
  explicit VSPFCheck(Lookup lookup, std::string receiver = "");

  // check_host(): `ip` the client, `domain` the one whose record is asked, `sender` the
  // MAIL FROM address ("local@domain") or postmaster@HELO, `helo` the HELO name.
  Verdict checkHost(std::string_view ip, std::string_view domain, std::string_view sender,
                    std::string_view helo);
  // The check for one SMTP transaction: the MAIL FROM identity, or the HELO identity when
  // MAIL FROM is empty (RFC 7208 2.3, 2.4). An address without a local-part is taken as
  // postmaster's.
  Verdict checkSender(std::string_view ip, std::string_view helo, std::string_view mailFrom);

 private:
  // What one term came to.
  enum class Match { kNo, kYes, kTempError, kPermError };
  struct TermOutcome {
    Match match = Match::kNo;
    std::string error;
  };
  // One DNS answer after the void-lookup count.
  struct Answer {
    Match state = Match::kYes;  // kYes: records (maybe none); kTempError; kPermError (limit)
    std::vector<std::string> records;
    std::string error;
  };

  Verdict evaluate(const std::string& domain);
  Verdict evaluateRecord(const VSPFRecord& record, const std::string& domain);
  std::string explanation(const VSPFRecord& record, const VSPFMacros::Context& context);
  VSPFMacros::Context contextFor(const std::string& domain);

  // VSPF_Mechanisms.cpp
  TermOutcome matchTerm(const VSPFRecord& record, std::size_t index,
                        const VSPFMacros::Context& context);
  TermOutcome matchInclude(const std::string& target);
  TermOutcome matchAddresses(const std::string& host, int cidr4, int cidr6);
  TermOutcome matchMX(const std::string& target, int cidr4, int cidr6);
  TermOutcome matchPTR(const std::string& target);
  TermOutcome matchExists(const std::string& target);
  const std::vector<std::string>& validatedNames();
  std::string validatedName(const std::string& domain);
  Answer query(QueryType type, const std::string& name);

  Lookup lookup_;
  std::string receiver_;
  VIPAddress client_;
  std::string sender_;
  std::string helo_;
  int dnsTerms_ = 0;
  int voidLookups_ = 0;
  // Asked once per check: a record may use %{p} any number of times.
  std::optional<std::vector<std::string>> validatedNames_;
};
