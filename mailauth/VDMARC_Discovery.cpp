#include "mailauth/VDMARC.h"

#include <optional>
namespace {

// The resolver's text for a name that does not exist: like an empty answer, it means "no
// record here", where any other error may pass and is a temporary one.
constexpr std::string_view tNoSuchName = "host name is unknown";

struct VPolicyAnswer {
  std::vector<std::string> records;  // the DMARC records at the name (others are dropped)
  std::optional<std::string> error;  // a failure worth another try
};

// True when `name` can be asked for at all: labels of 1 to 63 printable ASCII bytes, at most
// 253 bytes in all (RFC 1035 2.3.4). A "From:" domain beyond that holds no record, so it has
// no policy; asking would only bring the resolver's refusal, which reads as a DNS failure.
bool IsQueryableName(std::string_view name) {
  if (name.empty() || name.size() > 253) {
    return false;
  }
  std::size_t label = 0;
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte >= 0x7F) {
      return false;
    }
    label = c == '.' ? 0 : label + 1;
    if (label > 63) {
      return false;
    }
  }
  return true;
}

VPolicyAnswer AskPolicy(const std::string& name, const VDMARC::TXTLookup& lookup) {
  VPolicyAnswer answer;
  if (!IsQueryableName(name)) {
    return answer;
  }
  VResult<std::vector<std::string>> found = lookup(name);
  if (!found.ok()) {
    if (found.status().text() != tNoSuchName) {
      answer.error = name + ": " + found.status().text();
    }
    return answer;
  }
  for (std::string& text : found.value()) {
    if (VDMARCRecord::IsDMARCRecord(text)) {
      answer.records.push_back(std::move(text));
    }
  }
  return answer;
}

}  // namespace

bool VDMARC::discoverPolicy(VDMARCResult& result, const TXTLookup& lookup) {
  std::string domain = result.fromDomain;
  VPolicyAnswer answer = AskPolicy("_dmarc." + domain, lookup);
  if (!answer.error && answer.records.empty() && result.organizationalDomain != domain) {
    domain = result.organizationalDomain;
    answer = AskPolicy("_dmarc." + domain, lookup);
  }
  if (answer.error) {
    result.status = VDMARCStatus::kTempError;
    result.reason = *answer.error;
    return false;
  }
  if (answer.records.empty()) {
    result.reason = "no DMARC record for " + result.fromDomain;
    return false;
  }
  // Several records leave the policy unknown (6.6.3 step 5): an error of the publisher's.
  if (answer.records.size() > 1) {
    result.status = VDMARCStatus::kPermError;
    result.reason = "_dmarc." + domain + " has several DMARC records";
    return false;
  }
  VResult<VDMARCRecord> record = VDMARCRecord::Parse(answer.records.front());
  if (!record.ok()) {
    result.status = VDMARCStatus::kPermError;
    result.reason = "_dmarc." + domain + ": " + record.status().text();
    return false;
  }
  result.recordDomain = domain;
  result.record = std::move(record.value());
  return true;
}
