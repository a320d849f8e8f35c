// "VTLSReportDay (JSON)": the day file, and the RFC 8460 report of one domain. The day file
// keeps the report's own names where they exist, so a reader of the folder recognises them.

#include "mailauth/VTLSReportDay.h"

#include <array>
#include <nlohmann/json.hpp>

namespace {

using Json = nlohmann::json;

constexpr std::array kPolicyTypes = {VTLSPolicyType::kSTS, VTLSPolicyType::kTLSA,
                                     VTLSPolicyType::kNoPolicyFound};
constexpr std::array kResultTypes = {
    VTLSResultType::kStartTLSNotSupported, VTLSResultType::kCertificateHostMismatch,
    VTLSResultType::kCertificateExpired,   VTLSResultType::kCertificateNotTrusted,
    VTLSResultType::kValidationFailure,    VTLSResultType::kTLSAInvalid,
    VTLSResultType::kDNSSECInvalid,        VTLSResultType::kDANERequired,
    VTLSResultType::kSTSPolicyFetchError,  VTLSResultType::kSTSPolicyInvalid,
    VTLSResultType::kSTSWebPKIInvalid};

std::optional<VTLSPolicyType> PolicyTypeNamed(std::string_view name) {
  for (const VTLSPolicyType type : kPolicyTypes) {
    if (TLSPolicyTypeName(type) == name) {
      return type;
    }
  }
  return std::nullopt;
}

std::optional<VTLSResultType> ResultTypeNamed(std::string_view name) {
  for (const VTLSResultType type : kResultTypes) {
    if (TLSResultTypeName(type) == name) {
      return type;
    }
  }
  return std::nullopt;
}

// The optional texts of a failure group, under their report names; empty ones are left out.
void PutGroupTexts(Json& out, const VTLSFailureGroup& group) {
  const std::pair<const char*, const std::string*> fields[] = {
      {"sending-mta-ip", &group.sendingAddress},
      {"receiving-ip", &group.receivingAddress},
      {"receiving-mx-hostname", &group.mxHost},
      {"receiving-mx-helo", &group.helo},
      {"additional-information", &group.detail}};
  for (const auto& [name, value] : fields) {
    if (!value->empty()) {
      out[name] = *value;
    }
  }
}

std::string Text(const Json& object, const char* name) {
  const auto it = object.find(name);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::uint64_t Count(const Json& object, const char* name) {
  const auto it = object.find(name);
  if (it == object.end() || !it->is_number_unsigned()) {
    throw std::invalid_argument(std::string(name) + " is not a count");
  }
  return it->get<std::uint64_t>();
}

VTLSPolicyCounts PolicyFromFile(const Json& entry) {
  const std::optional<VTLSPolicyType> type = PolicyTypeNamed(Text(entry, "policy-type"));
  if (!type) {
    throw std::invalid_argument("unknown policy-type");
  }
  VTLSPolicyCounts policy;
  policy.type = *type;
  policy.strings = entry.value("policy-string", std::vector<std::string>());
  for (const std::string& host : entry.value("mx-host", std::vector<std::string>())) {
    policy.mxHosts.insert(host);
  }
  policy.successes = Count(entry, "successes");
  policy.failures = Count(entry, "failures");
  for (const Json& item : entry.value("failure-groups", Json::array())) {
    const std::optional<VTLSResultType> result = ResultTypeNamed(Text(item, "result-type"));
    if (!result) {
      throw std::invalid_argument("unknown result-type");
    }
    const VTLSFailureGroup group{*result,
                                 Text(item, "sending-mta-ip"),
                                 Text(item, "receiving-ip"),
                                 Text(item, "receiving-mx-hostname"),
                                 Text(item, "receiving-mx-helo"),
                                 Text(item, "additional-information")};
    policy.failureGroups[group] += Count(item, "count");
  }
  return policy;
}

}  // namespace

std::string VTLSReportDay::fileText() const {
  Json domains = Json::object();
  for (const auto& [name, policies] : domains_) {
    Json list = Json::array();
    for (const VTLSPolicyCounts& policy : policies) {
      Json entry = {{"policy-type", TLSPolicyTypeName(policy.type)},
                    {"policy-string", policy.strings},
                    {"mx-host", policy.mxHosts},
                    {"successes", policy.successes},
                    {"failures", policy.failures},
                    {"failure-groups", Json::array()}};
      for (const auto& [group, count] : policy.failureGroups) {
        Json item = {{"result-type", TLSResultTypeName(group.result)}, {"count", count}};
        PutGroupTexts(item, group);
        entry["failure-groups"].push_back(std::move(item));
      }
      list.push_back(std::move(entry));
    }
    domains[name] = std::move(list);
  }
  return Json{{"day", day_}, {"domains", std::move(domains)}}.dump(1) + "\n";
}

VResult<VTLSReportDay> VTLSReportDay::FromFileText(std::string_view day, std::string_view text) {
  VTLSReportDay read{std::string(day)};
  try {
    const Json whole = Json::parse(text);
    if (Text(whole, "day") != day) {
      return VStatus::Error("the file is not of the day " + std::string(day));
    }
    for (const auto& [name, list] : whole.at("domains").items()) {
      Policies policies;
      for (const Json& entry : list) {
        if (policies.size() < kPoliciesMax) {
          policies.push_back(PolicyFromFile(entry));
        }
      }
      if (read.domains_.size() < kDomainsMax) {
        read.domains_[name] = std::move(policies);
      }
    }
  } catch (const std::exception& e) {  // nlohmann's parse and type errors, and ours
    return VStatus::Error(std::string("not a TLS report day file: ") + e.what());
  }
  return read;
}

std::optional<std::string> VTLSReportDay::reportJSON(std::string_view domain,
                                                     const ReportHeader& header) const {
  const auto found = domains_.find(std::string(domain));
  if (found == domains_.end()) {
    return std::nullopt;
  }
  Json policies = Json::array();
  for (const VTLSPolicyCounts& counts : found->second) {
    Json policy = {{"policy-type", TLSPolicyTypeName(counts.type)},
                   {"policy-domain", found->first}};
    if (!counts.strings.empty()) {
      policy["policy-string"] = counts.strings;
    }
    if (!counts.mxHosts.empty()) {
      policy["mx-host"] = counts.mxHosts;
    }
    Json entry = {{"policy", std::move(policy)},
                  {"summary",
                   {{"total-successful-session-count", counts.successes},
                    {"total-failure-session-count", counts.failures}}}};
    if (!counts.failureGroups.empty()) {
      Json details = Json::array();
      for (const auto& [group, count] : counts.failureGroups) {
        Json item = {{"result-type", TLSResultTypeName(group.result)},
                     {"failed-session-count", count}};
        PutGroupTexts(item, group);
        details.push_back(std::move(item));
      }
      entry["failure-details"] = std::move(details);
    }
    policies.push_back(std::move(entry));
  }
  const Json report = {
      {"organization-name", header.organization},
      {"date-range",
       {{"start-datetime", day_ + "T00:00:00Z"}, {"end-datetime", day_ + "T23:59:59Z"}}},
      {"contact-info", header.contact},
      {"report-id", header.reportID},
      {"policies", std::move(policies)}};
  return report.dump();
}
