/*
 * Runs the RFC 7208 check_host() evaluation over an injected DNS lookup. checkSender picks the
 * identity and the sender. checkHost resets the per-check state (client, sender, HELO, the
 * DNS-term and void-lookup counts, the cached validated names), and evaluate fetches a domain's
 * TXT records, selects its single SPF record and parses it. evaluateRecord tries the terms in
 * order: the first match's qualifier gives the result, a fail gets the exp= text, and when no term
 * matches a redirect runs evaluate again on its target. The counts live in the object, so one
 * check must finish before the next starts.
 */
#include "net/VSPF.h"

#include <cctype>
#include <optional>

#include "net/VSPFRecord.h"

namespace {

// RFC 7208 4.3: a malformed or single-label domain has no policy ("none"), and neither has an
// address literal given as HELO name: its last label must hold a letter.
bool IsCheckableDomain(std::string_view domain) {
  // The last label, or the whole name when it has no dot: "mx.example.org" gives "org".
  std::size_t lastDot = domain.rfind('.');
  std::string_view top = domain.substr(lastDot == std::string_view::npos ? 0 : lastDot + 1);
  bool letter = false;
  for (char c : top) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') {
      return false;
    }
    letter = letter || std::isalpha(static_cast<unsigned char>(c)) != 0;
  }
  if (!letter) {
    return false;
  }
  if (domain.empty() || domain.size() > VSPFMacros::kDomainMax) {
    return false;
  }
  std::size_t labels = 0;
  std::size_t start = 0;
  // Each label between dots must be 1 to 63 bytes long, so "a..org" and ".org" are refused.
  while (start <= domain.size()) {
    std::size_t dot = domain.find('.', start);
    std::size_t end = dot == std::string_view::npos ? domain.size() : dot;
    if (end == start || end - start > 63) {
      return false;
    }
    ++labels;
    if (dot == std::string_view::npos) {
      break;
    }
    start = dot + 1;
  }
  // A single label such as "localhost" has no policy.
  return labels >= 2;
}

// Strips at most one final dot: "example.org." becomes "example.org".
std::string WithoutTrailingDot(std::string_view name) {
  if (!name.empty() && name.back() == '.') {
    name.remove_suffix(1);
  }
  return std::string(name);
}

// Every character other than '-', '~' and '?' gives pass, '+' among them.
VSPFResult QualifierResult(char qualifier) {
  switch (qualifier) {
    case '-':
      return VSPFResult::kFail;
    case '~':
      return VSPFResult::kSoftFail;
    case '?':
      return VSPFResult::kNeutral;
    default:
      return VSPFResult::kPass;
  }
}

}  // namespace

const char* VSPFCheck::ResultName(VSPFResult result) {
  switch (result) {
    case VSPFResult::kNone:
      return "none";
    case VSPFResult::kNeutral:
      return "neutral";
    case VSPFResult::kPass:
      return "pass";
    case VSPFResult::kFail:
      return "fail";
    case VSPFResult::kSoftFail:
      return "softfail";
    case VSPFResult::kTempError:
      return "temperror";
    case VSPFResult::kPermError:
      return "permerror";
  }
  // Reached only for a value outside the named results.
  return "permerror";
}

VSPFCheck::VSPFCheck(Lookup lookup, std::string receiver)
    : lookup_(std::move(lookup)), receiver_(std::move(receiver)) {}

VSPFCheck::Verdict VSPFCheck::checkSender(std::string_view ip, std::string_view helo,
                                          std::string_view mailFrom) {
  if (mailFrom.empty()) {
    std::string domain = WithoutTrailingDot(helo);
    return checkHost(ip, domain, "postmaster@" + domain, helo);
  }
  std::size_t at = mailFrom.rfind('@');
  std::string domain =
      WithoutTrailingDot(at == std::string_view::npos ? mailFrom : mailFrom.substr(at + 1));
  std::string local(at == std::string_view::npos ? "" : mailFrom.substr(0, at));
  return checkHost(ip, domain, (local.empty() ? "postmaster" : local) + "@" + domain, helo);
}

VSPFCheck::Verdict VSPFCheck::checkHost(std::string_view ip, std::string_view domain,
                                        std::string_view sender, std::string_view helo) {
  std::optional<VIPAddress> client = VIPAddress::Parse(ip);
  // An unparseable client ends the check before any DNS query.
  if (!client) {
    return {VSPFResult::kPermError, "bad client address \"" + std::string(ip) + "\"", ""};
  }
  client_ = *client;
  sender_ = std::string(sender);
  helo_ = std::string(helo);
  // The counts and cached names belong to a single check; if left over from an earlier check they
  // would push this one over the limits or give it another client's names.
  dnsTerms_ = 0;
  voidLookups_ = 0;
  validatedNames_.reset();
  return evaluate(WithoutTrailingDot(domain));
}

VSPFMacros::Context VSPFCheck::contextFor(const std::string& domain) {
  VSPFMacros::Context context;
  context.sender = sender_;
  context.domain = domain;
  context.client = &client_;
  context.helo = helo_;
  context.receiver = receiver_;
  // Captures this, so the context may only be used while this object lives; the validated name is
  // computed only if the lambda is called.
  context.validatedName = [this, domain] { return validatedName(domain); };
  return context;
}

// check_host() for one domain: its record, selected and parsed, then evaluated.
VSPFCheck::Verdict VSPFCheck::evaluate(const std::string& domain) {
  if (!IsCheckableDomain(domain)) {
    return {VSPFResult::kNone, "no checkable domain \"" + domain + "\"", ""};
  }
  // query applies the void-lookup count, which can turn an empty answer into kPermError once the
  // limit is passed.
  Answer answer = query(QueryType::kTXT, domain);
  if (answer.state == Match::kTempError) {
    return {VSPFResult::kTempError, "DNS failure for TXT of " + domain + ": " + answer.error, ""};
  }
  if (answer.state == Match::kPermError) {
    return {VSPFResult::kPermError, answer.error, ""};
  }
  const std::string* chosen = nullptr;
  // TXT records that are not SPF records are skipped; two SPF records give permerror even when
  // they are identical.
  for (const std::string& text : answer.records) {
    if (!VSPFRecord::IsSPFRecord(text)) {
      continue;
    }
    if (chosen != nullptr) {
      return {VSPFResult::kPermError, "more than one SPF record at " + domain, ""};
    }
    chosen = &text;
  }
  if (chosen == nullptr) {
    return {VSPFResult::kNone, "no SPF record at " + domain, ""};
  }
  VResult<VSPFRecord> record = VSPFRecord::Parse(*chosen);
  if (!record.ok()) {
    return {VSPFResult::kPermError, "bad SPF record at " + domain + ": " + record.status().text(),
            ""};
  }
  return evaluateRecord(record.value(), domain);
}

VSPFCheck::Verdict VSPFCheck::evaluateRecord(const VSPFRecord& record, const std::string& domain) {
  VSPFMacros::Context context = contextFor(domain);
  // Terms run in record order and the first match ends the loop, so later terms never query DNS.
  for (std::size_t i = 0; i < record.terms.size(); ++i) {
    const VSPFRecord::Term& term = record.terms[i];
    // Only DNS-querying terms count, and each is counted before it runs; dnsTerms_ is reset only
    // in checkHost, so the 11th such term across the whole check gives permerror without being
    // matched.
    if (term.queriesDNS() && ++dnsTerms_ > kDNSTermsMax) {
      return {VSPFResult::kPermError, "more than 10 DNS-querying terms (at " + domain + ")", ""};
    }
    TermOutcome outcome = matchTerm(record, i, context);
    if (outcome.match == Match::kTempError) {
      return {VSPFResult::kTempError, domain + ": " + term.text + ": " + outcome.error, ""};
    }
    if (outcome.match == Match::kPermError) {
      return {VSPFResult::kPermError, domain + ": " + term.text + ": " + outcome.error, ""};
    }
    if (outcome.match == Match::kYes) {
      Verdict verdict{QualifierResult(term.qualifier), domain + ": " + term.text, ""};
      if (verdict.result == VSPFResult::kFail) {
        verdict.explanation = explanation(record, context);
      }
      return verdict;
    }
  }
  // No term matched and there is no redirect: the result is neutral, not none.
  if (!record.redirect) {
    return {VSPFResult::kNeutral, domain + ": no term matched", ""};
  }
  // The redirect counts as one more DNS-querying term against the same limit.
  if (++dnsTerms_ > kDNSTermsMax) {
    return {VSPFResult::kPermError, "more than 10 DNS-querying terms (at " + domain + ")", ""};
  }
  VResult<std::string> target = VSPFMacros::ExpandDomain(*record.redirect, context);
  if (!target.ok()) {
    return {VSPFResult::kPermError, domain + ": redirect: " + target.status().text(), ""};
  }
  // The target's own record decides, and its "exp=" explains, not this one's (RFC 7208 6.2).
  Verdict verdict = evaluate(target.value());
  // A redirect target with no SPF record or no checkable name turns none into permerror, keeping
  // the target's reason.
  if (verdict.result == VSPFResult::kNone) {
    return {VSPFResult::kPermError,
            domain + ": redirect to a domain without SPF record (" + verdict.reason + ")", ""};
  }
  return verdict;
}

// The text of "exp=", or nothing when it cannot be had: a failing explanation never changes
// the result (RFC 7208 6.2). Its lookup does not count toward the limits.
std::string VSPFCheck::explanation(const VSPFRecord& record, const VSPFMacros::Context& context) {
  if (!record.explanation) {
    return "";
  }
  VResult<std::string> name = VSPFMacros::ExpandDomain(*record.explanation, context);
  if (!name.ok() || !IsCheckableDomain(name.value())) {
    return "";
  }
  VResult<std::vector<std::string>> texts = lookup_(QueryType::kTXT, name.value());
  // Exactly one TXT record must answer; zero records or several give no explanation.
  if (!texts.ok() || texts.value().size() != 1) {
    return "";
  }
  VResult<std::string> text = VSPFMacros::Expand(texts.value()[0], context, true);
  return text.ok() ? text.value() : "";
}
