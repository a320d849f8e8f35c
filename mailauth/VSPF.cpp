#include "mailauth/VSPF.h"

#include <cctype>
#include <optional>

#include "mailauth/VSPFRecord.h"

namespace {

// RFC 7208 4.3: a malformed or single-label domain has no policy ("none"), and neither has an
// address literal given as HELO name: its last label must hold a letter.
bool IsCheckableDomain(std::string_view domain) {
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
  return labels >= 2;
}

std::string WithoutTrailingDot(std::string_view name) {
  if (!name.empty() && name.back() == '.') {
    name.remove_suffix(1);
  }
  return std::string(name);
}

VSPFCheck::Verdict Decided(VSPFResult result, std::string reason) {
  VSPFCheck::Verdict verdict;
  verdict.result = result;
  verdict.reason = std::move(reason);
  return verdict;
}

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
  return "permerror";
}

VSPFCheck::VSPFCheck(Lookup lookup, std::string receiver, Clock clock)
    : lookup_(std::move(lookup)), receiver_(std::move(receiver)), clock_(std::move(clock)) {
  if (!clock_) {
    clock_ = [] { return std::chrono::steady_clock::now(); };
  }
}

VSPFCheck::Identity VSPFCheck::IdentityOf(std::string_view helo, std::string_view mailFrom) {
  if (mailFrom.empty()) {
    std::string domain = WithoutTrailingDot(helo);
    return {domain, "postmaster@" + domain};
  }
  std::size_t at = mailFrom.rfind('@');
  std::string domain =
      WithoutTrailingDot(at == std::string_view::npos ? mailFrom : mailFrom.substr(at + 1));
  std::string local(at == std::string_view::npos ? "" : mailFrom.substr(0, at));
  return {domain, (local.empty() ? "postmaster" : local) + "@" + domain};
}

VSPFCheck::Verdict VSPFCheck::checkSender(std::string_view ip, std::string_view helo,
                                          std::string_view mailFrom) {
  Identity identity = IdentityOf(helo, mailFrom);
  return checkHost(ip, identity.domain, identity.sender, helo);
}

bool VSPFCheck::begin(std::string_view ip, std::string_view sender, std::string_view helo) {
  std::optional<VIPAddress> client = VIPAddress::Parse(ip);
  if (!client) {
    return false;
  }
  client_ = *client;
  sender_ = std::string(sender);
  helo_ = std::string(helo);
  dnsTerms_ = 0;
  voidLookups_ = 0;
  includeDepth_ = 0;
  localPartUsed_ = false;
  validatedNames_.reset();
  deadline_ = clock_() + kTimeBudget;
  outOfTime_ = false;
  return true;
}

VSPFCheck::Verdict VSPFCheck::checkHost(std::string_view ip, std::string_view domain,
                                        std::string_view sender, std::string_view helo) {
  Verdict verdict;
  if (!begin(ip, sender, helo)) {
    verdict = Decided(VSPFResult::kPermError, "bad client address \"" + std::string(ip) + "\"");
  } else {
    verdict = evaluate(WithoutTrailingDot(domain));
    verdict.dependsOnLocalPart = localPartUsed_;
  }
  // Terms and names quoted in the reason come from the record: a reason is kept for the whole
  // transaction, so it is kept short.
  if (verdict.reason.size() > kReasonMax) {
    verdict.reason.resize(kReasonMax - 3);
    verdict.reason += "...";
  }
  return verdict;
}

VSPFMacros::Context VSPFCheck::contextFor(const std::string& domain) {
  VSPFMacros::Context context;
  context.sender = sender_;
  context.domain = domain;
  context.client = &client_;
  context.helo = helo_;
  context.receiver = receiver_;
  context.validatedName = [this, domain] { return validatedName(domain); };
  context.localPartUsed = &localPartUsed_;
  return context;
}

// check_host() for one domain: its record, selected and parsed, then evaluated.
VSPFCheck::Verdict VSPFCheck::evaluate(const std::string& domain) {
  if (!IsCheckableDomain(domain)) {
    return Decided(VSPFResult::kNone, "no checkable domain \"" + domain + "\"");
  }
  Answer answer = query(QueryType::kTXT, domain);
  if (answer.state == Match::kTempError) {
    return Decided(VSPFResult::kTempError,
                   "DNS failure for TXT of " + domain + ": " + answer.error);
  }
  if (answer.state == Match::kPermError) {
    return Decided(VSPFResult::kPermError, answer.error);
  }
  const std::string* chosen = nullptr;
  for (const std::string& text : answer.records) {
    if (!VSPFRecord::IsSPFRecord(text)) {
      continue;
    }
    if (chosen != nullptr) {
      return Decided(VSPFResult::kPermError, "more than one SPF record at " + domain);
    }
    chosen = &text;
  }
  if (chosen == nullptr) {
    return Decided(VSPFResult::kNone, "no SPF record at " + domain);
  }
  VResult<VSPFRecord> record = VSPFRecord::Parse(*chosen);
  if (!record.ok()) {
    return Decided(VSPFResult::kPermError,
                   "bad SPF record at " + domain + ": " + record.status().text());
  }
  return evaluateRecord(record.value(), domain);
}

VSPFCheck::Verdict VSPFCheck::evaluateRecord(const VSPFRecord& record, const std::string& domain) {
  VSPFMacros::Context context = contextFor(domain);
  for (std::size_t i = 0; i < record.terms.size(); ++i) {
    const VSPFRecord::Term& term = record.terms[i];
    if (term.queriesDNS() && ++dnsTerms_ > kDNSTermsMax) {
      return Decided(VSPFResult::kPermError, "more than 10 DNS-querying terms (at " + domain + ")");
    }
    TermOutcome outcome = matchTerm(record, i, context);
    // A lookup refused for time may have made "ptr" just not match: the check is over anyway.
    if (outOfTime_ || outcome.match == Match::kTempError) {
      return Decided(VSPFResult::kTempError,
                     domain + ": " + term.text + ": " + (outOfTime_ ? tOutOfTime : outcome.error));
    }
    if (outcome.match == Match::kPermError) {
      return Decided(VSPFResult::kPermError, domain + ": " + term.text + ": " + outcome.error);
    }
    if (outcome.match == Match::kYes) {
      Verdict verdict = Decided(QualifierResult(term.qualifier), domain + ": " + term.text);
      if (verdict.result == VSPFResult::kFail) {
        noteExplanation(record, context, verdict);
      }
      return verdict;
    }
  }
  if (!record.redirect) {
    return Decided(VSPFResult::kNeutral, domain + ": no term matched");
  }
  if (++dnsTerms_ > kDNSTermsMax) {
    return Decided(VSPFResult::kPermError, "more than 10 DNS-querying terms (at " + domain + ")");
  }
  VResult<std::string> target = VSPFMacros::ExpandDomain(*record.redirect, context);
  if (!target.ok()) {
    return Decided(VSPFResult::kPermError, domain + ": redirect: " + target.status().text());
  }
  // The target's own record decides, and its "exp=" explains, not this one's (RFC 7208 6.2).
  Verdict verdict = evaluate(target.value());
  if (verdict.result == VSPFResult::kNone) {
    return Decided(VSPFResult::kPermError,
                   domain + ": redirect to a domain without SPF record (" + verdict.reason + ")");
  }
  return verdict;
}

// Only the name is worked out now: the text is asked for when a client is to be shown it, and
// an included record's fail is never the verdict, so its "exp=" is not even expanded. A name
// that cannot be had means no explanation (RFC 7208 6.2).
void VSPFCheck::noteExplanation(const VSPFRecord& record, const VSPFMacros::Context& context,
                                Verdict& verdict) {
  if (!record.explanation || includeDepth_ > 0) {
    return;
  }
  VResult<std::string> name = VSPFMacros::ExpandDomain(*record.explanation, context);
  if (!name.ok() || !IsCheckableDomain(name.value())) {
    return;
  }
  verdict.explanationName = std::move(name.value());
  verdict.explanationDomain = context.domain;
}

std::string VSPFCheck::explanation(const Verdict& verdict, std::string_view ip,
                                   std::string_view helo, std::string_view mailFrom) {
  if (verdict.result != VSPFResult::kFail || verdict.explanationName.empty()) {
    return "";
  }
  Identity identity = IdentityOf(helo, mailFrom);
  if (!begin(ip, identity.sender, helo)) {
    return "";
  }
  VResult<std::vector<std::string>> texts = lookup_(QueryType::kTXT, verdict.explanationName);
  if (!texts.ok() || texts.value().size() != 1) {
    return "";
  }
  VResult<std::string> text =
      VSPFMacros::ExpandExplanation(texts.value()[0], contextFor(verdict.explanationDomain));
  return text.ok() ? std::move(text.value()) : "";
}
