// "VDMARCReportDay (JSON)": the day file. It keeps the aggregate report's own element names,
// so a reader of the folder recognises them.

#include "mailauth/VDMARCReportDay.h"

#include <nlohmann/json.hpp>

namespace {

using Json = nlohmann::json;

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

Json ResultsJSON(const std::vector<VDMARCAuthResult>& results, const char* middle) {
  Json list = Json::array();
  for (const VDMARCAuthResult& result : results) {
    list.push_back(
        {{"domain", result.domain}, {middle, result.selectorOrScope}, {"result", result.result}});
  }
  return list;
}

std::vector<VDMARCAuthResult> ResultsFromFile(const Json& row, const char* name,
                                              const char* middle) {
  std::vector<VDMARCAuthResult> results;
  for (const Json& item : row.value(name, Json::array())) {
    results.push_back({Text(item, "domain"), Text(item, middle), Text(item, "result")});
  }
  return results;
}

Json RowJSON(const VDMARCReportRow& row) {
  return {{"source_ip", row.sourceIP},
          {"count", row.count},
          {"disposition", row.disposition},
          {"dkim", row.dkimAligned},
          {"spf", row.spfAligned},
          {"reasons", row.reasons},
          {"header_from", row.headerFrom},
          {"envelope_from", row.envelopeFrom},
          {"envelope_to", row.envelopeTo},
          {"dkim_results", ResultsJSON(row.dkim, "selector")},
          {"spf_results", ResultsJSON(row.spf, "scope")}};
}

VDMARCReportRow RowFromFile(const Json& item) {
  VDMARCReportRow row;
  row.sourceIP = Text(item, "source_ip");
  row.count = Count(item, "count");
  row.disposition = Text(item, "disposition");
  row.dkimAligned = Text(item, "dkim");
  row.spfAligned = Text(item, "spf");
  row.reasons = item.value("reasons", std::vector<std::string>());
  row.headerFrom = Text(item, "header_from");
  row.envelopeFrom = Text(item, "envelope_from");
  row.envelopeTo = Text(item, "envelope_to");
  row.dkim = ResultsFromFile(item, "dkim_results", "selector");
  row.spf = ResultsFromFile(item, "spf_results", "scope");
  return row;
}

Json PolicyJSON(const VDMARCPublishedPolicy& policy) {
  return {{"domain", policy.domain}, {"adkim", policy.adkim}, {"aspf", policy.aspf},
          {"p", policy.p},           {"sp", policy.sp},       {"pct", policy.pct},
          {"fo", policy.fo}};
}

VDMARCPublishedPolicy PolicyFromFile(const Json& item, const std::string& domain) {
  VDMARCPublishedPolicy policy;
  policy.domain = domain;
  policy.adkim = Text(item, "adkim");
  policy.aspf = Text(item, "aspf");
  policy.p = Text(item, "p");
  policy.sp = Text(item, "sp");
  policy.pct = item.value("pct", 100);
  policy.fo = Text(item, "fo");
  return policy;
}

}  // namespace

std::string VDMARCReportDay::fileText() const {
  Json domains = Json::object();
  for (const auto& [name, counts] : domains_) {
    Json rows = Json::array();
    for (const VDMARCReportRow& row : counts.rows) {
      rows.push_back(RowJSON(row));
    }
    domains[name] = {{"policy_published", PolicyJSON(counts.policy)},
                     {"rua", counts.reportURIs},
                     {"omitted", counts.omitted},
                     {"records", std::move(rows)}};
  }
  Json whole = {{"day", day_}, {"domains", std::move(domains)}};
  if (since_ != 0) {
    whole["since"] = since_;
  }
  return whole.dump(1) + "\n";
}

VResult<VDMARCReportDay> VDMARCReportDay::FromFileText(std::string_view day,
                                                       std::string_view text) {
  VDMARCReportDay read{std::string(day)};
  try {
    const Json whole = Json::parse(text);
    if (Text(whole, "day") != day) {
      return VStatus::Error("the file is not of the day " + std::string(day));
    }
    read.since_ = whole.value("since", std::int64_t{0});
    for (const auto& [name, entry] : whole.at("domains").items()) {
      // Through add's own path, so that a file edited by hand is held to the same bounds.
      VDMARCDomainCounts* counts =
          read.domainFor(PolicyFromFile(entry.at("policy_published"), name), Text(entry, "rua"));
      if (counts == nullptr) {
        continue;
      }
      for (const Json& item : entry.value("records", Json::array())) {
        const VDMARCReportRow row = RowFromFile(item);
        addRow(*counts, row, row.count);
      }
      counts->omitted += Count(entry, "omitted");
    }
  } catch (const std::exception& e) {  // nlohmann's parse and type errors, and ours
    return VStatus::Error(std::string("not a DMARC report day file: ") + e.what());
  }
  return read;
}
