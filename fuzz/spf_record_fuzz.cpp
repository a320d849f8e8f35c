// SPF records are written by strangers and read by every inbound check. The first byte picks
// the client (IPv4 or IPv6) and the sender's local-part length; the rest is a TXT record.
// Parsing and macro expansion never read outside their text, an expanded name fits in 253
// characters, and a whole check over a name server that answers every name with this same
// record (so include and redirect recurse) ends in one of the seven results after a bounded
// number of questions, with a reason and an explanation of bounded size.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/VFuzzCheck.h"
#include "mailauth/VSPF.h"
#include "mailauth/VSPFMacros.h"
#include "mailauth/VSPFRecord.h"

namespace {

// Every DNS-querying term asks at most 1 + 10 questions (mx), the client's names 1 + 10 once,
// plus the first record and the explanation.
constexpr int kQuestionsMax = 1 + (VSPFCheck::kDNSTermsMax + 1) * 11 + 11 + 1;

void CheckExpansions(const VSPFRecord& record, const VIPAddress& client,
                     const std::string& sender) {
  VSPFMacros::Context context;
  context.sender = sender;
  context.domain = "example.com";
  context.client = &client;
  context.helo = "mail.example.org";
  context.validatedName = [] { return std::string("mail.example.com"); };
  std::vector<std::string> specs;
  for (const VSPFRecord::Term& term : record.terms) {
    if (!term.domainSpec.empty()) {
      specs.push_back(term.domainSpec);
    }
  }
  for (const auto& modifier : {record.redirect, record.explanation}) {
    if (modifier) {
      specs.push_back(*modifier);
    }
  }
  for (const std::string& spec : specs) {
    FuzzCheck(VSPFMacros::Check(spec, false).ok(), "a parsed domain-spec that is no macro-string",
              spec);
    VResult<std::string> name = VSPFMacros::ExpandDomain(spec, context);
    FuzzCheck(!name.ok() || name.value().size() <= VSPFMacros::kDomainMax,
              "an expanded name longer than 253 characters", spec);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) {
    return 0;
  }
  const std::uint8_t selector = data[0];
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  const char* ip = (selector & 1) != 0 ? "2001:db8::cb01" : "192.0.2.3";
  const std::string sender = std::string(1 + (selector >> 1) % 80, 'x') + "@example.com";

  VResult<VSPFRecord> record = VSPFRecord::Parse(text);
  if (record.ok()) {
    CheckExpansions(record.value(), *VIPAddress::Parse(ip), sender);
  }
  // Also read as an explanation text.
  if (VSPFMacros::Check(text, true).ok()) {
    VSPFMacros::Context context;
    const VIPAddress client = *VIPAddress::Parse(ip);
    context.sender = sender;
    context.domain = "example.com";
    context.client = &client;
    VResult<std::string> explained = VSPFMacros::ExpandExplanation(text, context);
    FuzzCheck(explained.ok() && explained.value().size() <= VSPFMacros::kExplanationMax,
              "a checked explanation that does not expand within its limit", text);
  }

  int questions = 0;
  VSPFCheck check(
      [&](VSPFCheck::QueryType type, const std::string&) -> VResult<std::vector<std::string>> {
        ++questions;
        switch (type) {
          case VSPFCheck::QueryType::kTXT:
            return std::vector<std::string>{text};
          case VSPFCheck::QueryType::kA:
            return std::vector<std::string>{"192.0.2.3"};
          case VSPFCheck::QueryType::kAAAA:
            return std::vector<std::string>{"2001:db8::1"};
          case VSPFCheck::QueryType::kMX:
            return std::vector<std::string>(12, "mx.example.com");
          case VSPFCheck::QueryType::kPTR:
            return std::vector<std::string>{"mail.example.com", "other.example.net"};
        }
        return VStatus::Error(VSPFCheck::kNoSuchName);
      });
  VSPFCheck::Verdict verdict = check.checkSender(ip, "mail.example.org", sender);
  FuzzCheck(!verdict.reason.empty(), "a result without a reason", text);
  FuzzCheck(verdict.reason.size() <= VSPFCheck::kReasonMax, "a reason over its limit", text);
  const std::string explanation = check.explanation(verdict, ip, "mail.example.org", sender);
  FuzzCheck(explanation.size() <= VSPFMacros::kExplanationMax, "an explanation over its limit",
            text);
  FuzzCheck(questions <= kQuestionsMax, "a check that asks too many questions", text);
  return 0;
}
