#pragma once
// Sender Policy Framework (RFC 7208): whether a client address may send mail for a domain.
// check_host() with every mechanism, modifier and macro, the processing limits of 4.6.4 and
// the seven results. The DNS questions go through an injected Lookup, so the engine runs on
// the server's resolver and in tests on a table of records alike.
//
// Within the limits of 4.6.4 one check asks at most 1 + 10 x (1 + 10) = 111 questions (ten
// "mx" terms of ten exchanges each), plus the client's validated names for %{p} (1 + 10) and
// an explanation (1); a time budget for the whole check bounds what slow answers cost.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/VIPAddress.h"
#include "core/VStatus.h"
#include "mailauth/VSPFMacros.h"

class VSPFRecord;

enum class VSPFResult { kNone, kNeutral, kPass, kFail, kSoftFail, kTempError, kPermError };

class VSPFCheck {
 public:
  enum class QueryType { kTXT, kA, kAAAA, kMX, kPTR };
  // The records of `name` (texts: a TXT record's strings joined, an address, MX host names in
  // order of preference, a null MX as one empty name, PTR host names), an empty list when the
  // name has none of that type, the error kNoSuchName when the name does not exist, any other
  // error for a temporary failure (time-out, SERVFAIL). VDNR's lookups answer in this shape.
  using Lookup = std::function<VResult<std::vector<std::string>>(QueryType, const std::string&)>;
  static constexpr const char* kNoSuchName = "host name is unknown";
  // The time of a check; the steady clock unless a test hands in its own.
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // RFC 7208 4.6.4.
  static constexpr int kDNSTermsMax = 10;
  static constexpr int kVoidLookupsMax = 2;
  static constexpr std::size_t kMXNamesMax = 10;
  static constexpr std::size_t kPTRNamesMax = 10;
  // The whole check, after which it ends with "temperror" (4.6.4 asks for at least 20 s). A
  // question is not started past it; one under way may end up to the resolver's time-out later.
  static constexpr std::chrono::seconds kTimeBudget{20};
  // The longest reason kept; a term quoted in it is cut.
  static constexpr std::size_t kReasonMax = 300;

  struct Verdict {
    VSPFResult result = VSPFResult::kNone;
    std::string reason;  // the matched term and its domain, or what went wrong
    // For a "fail" whose record has "exp=" (the record checked, or one it redirected to; never
    // an included one): the name its explanation is asked at and the domain of that record,
    // the %{d} of the text. The text itself is asked only by explanation().
    std::string explanationName;
    std::string explanationDomain;
    // Whether a %{l} or %{s} macro was expanded: the verdict then holds for this local-part
    // only, else for every sender of the domain from this client with this HELO name.
    bool dependsOnLocalPart = false;
  };

  // The lower-case word of a result: "none", "pass", "permerror"...
  static const char* ResultName(VSPFResult result);

  // One check at a time per object (it keeps the counts of the check under way).
  // `receiver` is the %{r} of explanations: the checking server's domain.
  explicit VSPFCheck(Lookup lookup, std::string receiver = "", Clock clock = nullptr);

  // check_host(): `ip` the client, `domain` the one whose record is asked, `sender` the
  // MAIL FROM address ("local@domain") or postmaster@HELO, `helo` the HELO name.
  Verdict checkHost(std::string_view ip, std::string_view domain, std::string_view sender,
                    std::string_view helo);
  // The check for one SMTP transaction: the MAIL FROM identity, or the HELO identity when
  // MAIL FROM is empty (RFC 7208 2.3, 2.4). An address without a local-part is taken as
  // postmaster's.
  Verdict checkSender(std::string_view ip, std::string_view helo, std::string_view mailFrom);
  // The domain and the sender ("local@domain") checkSender checks for a HELO name and MAIL
  // FROM address.
  struct Identity {
    std::string domain;
    std::string sender;
  };
  static Identity IdentityOf(std::string_view helo, std::string_view mailFrom);
  // The explanation of a "fail" that checkSender gave (now, or earlier for the same client,
  // HELO name and domain): the one TXT record at verdict.explanationName, its macros expanded
  // for this sender, at most VSPFMacros::kExplanationMax characters. Empty when the verdict
  // names none or the text cannot be had: a broken explanation never changes the result (RFC
  // 7208 6.2). Asks one question, outside the limits of the check.
  std::string explanation(const Verdict& verdict, std::string_view ip, std::string_view helo,
                          std::string_view mailFrom);

 private:
  static constexpr const char* tOutOfTime = "the check took longer than 20 seconds";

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

  // Sets the client, sender and HELO name of a check and starts its counts and its time;
  // false for a client address that does not parse.
  bool begin(std::string_view ip, std::string_view sender, std::string_view helo);
  Verdict evaluate(const std::string& domain);
  Verdict evaluateRecord(const VSPFRecord& record, const std::string& domain);
  // Notes where the explanation of a "fail" of `record` is found.
  void noteExplanation(const VSPFRecord& record, const VSPFMacros::Context& context,
                       Verdict& verdict);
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
  Clock clock_;
  VIPAddress client_;
  std::string sender_;
  std::string helo_;
  int dnsTerms_ = 0;
  int voidLookups_ = 0;
  int includeDepth_ = 0;  // records being evaluated for "include" (their fail is not the verdict)
  bool localPartUsed_ = false;
  std::chrono::steady_clock::time_point deadline_;
  bool outOfTime_ = false;  // a question was refused: the time budget is spent
  // Asked once per check: a record may use %{p} any number of times.
  std::optional<std::vector<std::string>> validatedNames_;
};
