// The mechanisms of an SPF record that need more than the record itself: the DNS lookups of
// include, a, mx, ptr and exists, the void-lookup count and the validated names of "ptr" and
// %{p}.

#include "mailauth/VSPF.h"

#include <cctype>

#include "mailauth/VSPFRecord.h"

namespace {

bool SameOrBelow(std::string name, std::string domain) {
  for (char& c : name) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  for (char& c : domain) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  if (!name.empty() && name.back() == '.') {
    name.pop_back();
  }
  if (name == domain) {
    return true;
  }
  return name.size() > domain.size() &&
         name.compare(name.size() - domain.size(), domain.size(), domain) == 0 &&
         name[name.size() - domain.size() - 1] == '.';
}

// A name DNS can be asked about: labels of 1..63 characters, printable ASCII or blanks (which
// "%_" makes). Anything else (a null MX's empty name, a local-part's control or UTF-8 bytes)
// is asked nothing and matches nothing.
bool IsQueryableName(const std::string& name) {
  if (name.empty() || name.size() > 253) {
    return false;
  }
  for (char c : name) {
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e) {
      return false;
    }
  }
  std::size_t start = 0;
  while (true) {
    std::size_t dot = name.find('.', start);
    std::size_t end = dot == std::string::npos ? name.size() : dot;
    if (end == start || end - start > 63) {
      return false;
    }
    if (dot == std::string::npos) {
      return true;
    }
    start = dot + 1;
  }
}

}  // namespace

// Asks DNS; a name that does not exist or has no records of the type is a void lookup, and
// the third ends the check with "permerror" (RFC 7208 4.6.4). No question is started once the
// check's time budget is spent.
VSPFCheck::Answer VSPFCheck::query(QueryType type, const std::string& name) {
  Answer answer;
  if (!IsQueryableName(name)) {
    return answer;  // nothing DNS could answer; no question asked
  }
  if (outOfTime_ || clock_() >= deadline_) {
    outOfTime_ = true;
    answer.state = Match::kTempError;
    answer.error = tOutOfTime;
    return answer;
  }
  VResult<std::vector<std::string>> result = lookup_(type, name);
  if (result.ok()) {
    answer.records = std::move(result.value());
  } else if (result.status().text() != kNoSuchName) {
    answer.state = Match::kTempError;
    answer.error = result.status().text();
    return answer;
  }
  if (answer.records.empty() && ++voidLookups_ > kVoidLookupsMax) {
    answer.state = Match::kPermError;
    answer.error = "more than 2 void DNS lookups";
  }
  return answer;
}

VSPFCheck::TermOutcome VSPFCheck::matchTerm(const VSPFRecord& record, std::size_t index,
                                            const VSPFMacros::Context& context) {
  using M = VSPFRecord::Mechanism;
  const VSPFRecord::Term& term = record.terms[index];
  if (term.mechanism == M::kAll) {
    return {Match::kYes, ""};
  }
  if (term.mechanism == M::kIP4 || term.mechanism == M::kIP6) {
    const bool ipv6 = term.mechanism == M::kIP6;
    const bool in = term.network->isIPv6() == ipv6 &&
                    client_.isIn(*term.network, ipv6 ? term.cidr6 : term.cidr4);
    return {in ? Match::kYes : Match::kNo, ""};
  }
  std::string target = context.domain;
  if (!term.domainSpec.empty()) {
    VResult<std::string> expanded = VSPFMacros::ExpandDomain(term.domainSpec, context);
    if (!expanded.ok()) {
      return {Match::kPermError, expanded.status().text()};
    }
    target = std::move(expanded.value());
  }
  switch (term.mechanism) {
    case M::kInclude:
      return matchInclude(target);
    case M::kA:
      return matchAddresses(target, term.cidr4, term.cidr6);
    case M::kMX:
      return matchMX(target, term.cidr4, term.cidr6);
    case M::kPTR:
      return matchPTR(target);
    default:
      return matchExists(target);
  }
}

// include: a pass of the other domain's record matches; its fail, softfail and neutral do
// not; its errors and "none" are errors here (RFC 7208 5.2).
VSPFCheck::TermOutcome VSPFCheck::matchInclude(const std::string& target) {
  ++includeDepth_;
  Verdict verdict = evaluate(target);
  --includeDepth_;
  switch (verdict.result) {
    case VSPFResult::kPass:
      return {Match::kYes, ""};
    case VSPFResult::kFail:
    case VSPFResult::kSoftFail:
    case VSPFResult::kNeutral:
      return {Match::kNo, ""};
    case VSPFResult::kTempError:
      return {Match::kTempError, verdict.reason};
    case VSPFResult::kNone:
    case VSPFResult::kPermError:
      break;
  }
  return {Match::kPermError, verdict.reason};
}

// Whether one of the addresses of `host` (A or AAAA, as the client's family) holds the
// client within the prefix length.
VSPFCheck::TermOutcome VSPFCheck::matchAddresses(const std::string& host, int cidr4, int cidr6) {
  Answer answer = query(client_.isIPv6() ? QueryType::kAAAA : QueryType::kA, host);
  if (answer.state != Match::kYes) {
    return {answer.state, answer.error};
  }
  for (const std::string& text : answer.records) {
    std::optional<VIPAddress> address = VIPAddress::Parse(text);
    if (address && client_.isIn(*address, client_.isIPv6() ? cidr6 : cidr4)) {
      return {Match::kYes, ""};
    }
  }
  return {Match::kNo, ""};
}

VSPFCheck::TermOutcome VSPFCheck::matchMX(const std::string& target, int cidr4, int cidr6) {
  Answer answer = query(QueryType::kMX, target);
  if (answer.state != Match::kYes) {
    return {answer.state, answer.error};
  }
  if (answer.records.size() > kMXNamesMax) {
    return {Match::kPermError, "more than 10 MX names"};
  }
  for (const std::string& host : answer.records) {
    TermOutcome outcome = matchAddresses(host, cidr4, cidr6);
    if (outcome.match != Match::kNo) {
      return outcome;
    }
  }
  return {Match::kNo, ""};
}

VSPFCheck::TermOutcome VSPFCheck::matchPTR(const std::string& target) {
  const std::vector<std::string>& names = validatedNames();
  if (voidLookups_ > kVoidLookupsMax) {
    return {Match::kPermError, "more than 2 void DNS lookups"};
  }
  for (const std::string& name : names) {
    if (SameOrBelow(name, target)) {
      return {Match::kYes, ""};
    }
  }
  return {Match::kNo, ""};
}

// exists: any A record matches, whatever the client's family (RFC 7208 5.7).
VSPFCheck::TermOutcome VSPFCheck::matchExists(const std::string& target) {
  Answer answer = query(QueryType::kA, target);
  if (answer.state != Match::kYes) {
    return {answer.state, answer.error};
  }
  return {answer.records.empty() ? Match::kNo : Match::kYes, ""};
}

// The client's PTR names (the first 10) whose own addresses include the client, looked up
// once per check whether "ptr" or %{p} asks. A DNS error
// on the way skips that name, or ends the search when the PTR lookup itself fails (RFC 7208
// 5.5); the caller looks at the void-lookup count.
const std::vector<std::string>& VSPFCheck::validatedNames() {
  if (validatedNames_) {
    return *validatedNames_;
  }
  std::vector<std::string>& validated = validatedNames_.emplace();
  Answer names = query(QueryType::kPTR, client_.reverseName());
  if (names.state != Match::kYes) {
    return validated;
  }
  std::size_t asked = 0;
  for (const std::string& name : names.records) {
    if (asked++ == kPTRNamesMax) {
      break;
    }
    TermOutcome outcome = matchAddresses(name, 32, 128);
    if (outcome.match == Match::kYes) {
      validated.push_back(name);
    }
  }
  return validated;
}

// %{p}: a validated name of the client, one in `domain` first, else "unknown" (RFC 7208 7.3).
std::string VSPFCheck::validatedName(const std::string& domain) {
  const std::vector<std::string>& names = validatedNames();
  for (const std::string& name : names) {
    if (SameOrBelow(name, domain)) {
      return name;
    }
  }
  return names.empty() ? "unknown" : names.front();
}
