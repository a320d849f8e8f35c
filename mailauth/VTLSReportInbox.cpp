// Reading received TLS reports out of messages, and the domain's summaries of them.

#include "mailauth/VTLSReportInbox.h"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>

#include "core/VFiles.h"
#include "core/VServer.h"
#include "mailauth/VDayFileStore.h"
#include "mailauth/VGzip.h"
#include "mailauth/VReportPart.h"
#include "mailauth/VTLSReportDay.h"
#include "mailbox/VMIMEParser.h"

namespace {

using Json = nlohmann::json;

std::mutex summaryLock;  // a leaf: one summary file written at a time

std::string Limited(const Json& value) {
  if (!value.is_string()) {
    return {};
  }
  std::string text = value.get<std::string>().substr(0, VTLSReportInbox::kTextMax);
  for (char& c : text) {
    if (static_cast<unsigned char>(c) < 0x20) {
      c = ' ';
    }
  }
  return text;
}

std::uint64_t Count(const Json& object, const char* name) {
  const auto it = object.find(name);
  if (it == object.end() || !it->is_number_unsigned()) {
    throw std::invalid_argument(std::string(name) + " is not a count");
  }
  return it->get<std::uint64_t>();
}

void AddCount(std::map<std::string, std::uint64_t>& counts, const std::string& key,
              std::uint64_t count) {
  if (counts.contains(key) || counts.size() < VTLSReportInbox::kGroupsMax) {
    counts[key] += count;
  }
}

VTLSReceivedPolicy PolicyOf(const Json& entry) {
  const Json& policy = entry.at("policy");
  const Json& summary = entry.at("summary");
  VTLSReceivedPolicy out;
  out.type = Limited(policy.at("policy-type"));
  out.domain = Limited(policy.at("policy-domain"));
  if (const auto strings = policy.find("policy-string");
      strings != policy.end() && strings->is_array()) {
    for (const Json& line : *strings) {
      if (out.strings.size() < VTLSReportInbox::kGroupsMax) {
        out.strings.push_back(Limited(line));
      }
    }
  }
  out.successes = Count(summary, "total-successful-session-count");
  out.failures = Count(summary, "total-failure-session-count");
  if (const auto details = entry.find("failure-details"); details != entry.end()) {
    for (const Json& detail : details->get<std::vector<Json>>()) {
      const std::uint64_t count = Count(detail, "failed-session-count");
      AddCount(out.failuresByType, Limited(detail.at("result-type")), count);
      const auto sender = detail.find("sending-mta-ip");
      AddCount(out.failuresBySender, sender == detail.end() ? "" : Limited(*sender), count);
    }
  }
  return out;
}

VTLSReceivedReport ReportOf(const Json& whole) {
  VTLSReceivedReport report;
  report.organization = Limited(whole.at("organization-name"));
  report.reportID = Limited(whole.at("report-id"));
  report.contact = Limited(whole.value("contact-info", Json()));
  const std::string start = Limited(whole.at("date-range").at("start-datetime"));
  report.day = start.substr(0, 10);
  if (!VTLSReportDay::DayStart(report.day)) {
    throw std::invalid_argument("start-datetime is not a date: " + start);
  }
  if (report.reportID.empty()) {
    throw std::invalid_argument("the report has no report-id");
  }
  for (const Json& entry : whole.at("policies").get<std::vector<Json>>()) {
    if (report.policies.size() >= VTLSReportInbox::kPoliciesMax) {
      break;
    }
    report.policies.push_back(PolicyOf(entry));
  }
  return report;
}

Json SummaryEntry(const VTLSReceivedReport& report) {
  Json policies = Json::array();
  for (const VTLSReceivedPolicy& policy : report.policies) {
    policies.push_back({{"policy-type", policy.type},
                        {"policy-domain", policy.domain},
                        {"policy-string", policy.strings},
                        {"successes", policy.successes},
                        {"failures", policy.failures},
                        {"failures-by-type", policy.failuresByType},
                        {"failures-by-sender", policy.failuresBySender}});
  }
  return {{"organization-name", report.organization},
          {"report-id", report.reportID},
          {"contact-info", report.contact},
          {"policies", std::move(policies)}};
}

VTLSReceivedReport FromSummaryEntry(const Json& entry, std::string_view day) {
  VTLSReceivedReport report;
  report.organization = entry.at("organization-name").get<std::string>();
  report.reportID = entry.at("report-id").get<std::string>();
  report.contact = entry.value("contact-info", std::string());
  report.day = std::string(day);
  for (const Json& item : entry.at("policies")) {
    VTLSReceivedPolicy policy;
    policy.type = item.at("policy-type").get<std::string>();
    policy.domain = item.at("policy-domain").get<std::string>();
    policy.strings = item.value("policy-string", std::vector<std::string>());
    policy.successes = Count(item, "successes");
    policy.failures = Count(item, "failures");
    policy.failuresByType = item.value("failures-by-type", std::map<std::string, std::uint64_t>());
    policy.failuresBySender =
        item.value("failures-by-sender", std::map<std::string, std::uint64_t>());
    report.policies.push_back(std::move(policy));
  }
  return report;
}

std::string SummaryPath(const std::string& folder, std::string_view day) {
  return JoinPath(folder, std::string(day) + ".json");
}

bool IsReportPart(const bodyElem& part) {
  return part.contentType == "application" &&
         (part.subtype == "tlsrpt+gzip" || part.subtype == "tlsrpt+json");
}

}  // namespace

VResult<VTLSReceivedReport> VTLSReportInbox::ParseReport(std::string_view bytes, bool gzipped) {
  std::string unpacked;
  if (gzipped) {
    VResult<std::string> inflated = GzipDecompress(bytes, kJSONMax);
    if (!inflated.ok()) {
      return inflated.status();
    }
    unpacked = std::move(inflated.value());
  } else if (bytes.size() > kJSONMax) {
    return VStatus::Error("the report is larger than " + std::to_string(kJSONMax) + " bytes");
  } else {
    unpacked = std::string(bytes);
  }
  try {
    return ReportOf(Json::parse(unpacked));
  } catch (const std::exception& e) {  // nlohmann's parse and type errors, and ours
    return VStatus::Error(std::string("not a TLS report: ") + e.what());
  }
}

VResult<VTLSReceivedReport> VTLSReportInbox::ReportOfMessage(std::string_view message) {
  VResult<VReportPart> part = FindReportPart(message, kMessageMax, IsReportPart,
                                             "no application/tlsrpt+gzip or +json part");
  if (!part.ok()) {
    return part.status();
  }
  return ParseReport(part.value().body, part.value().subtype == "tlsrpt+gzip");
}

VResult<bool> VTLSReportInbox::AddToSummary(const std::string& folder,
                                            const VTLSReceivedReport& report) {
  std::lock_guard<std::mutex> guard(summaryLock);
  const std::string path = SummaryPath(folder, report.day);
  Json summary = {{"day", report.day}, {"reports", Json::array()}};
  if (FileExists(path)) {
    VResult<std::string> text = LoadWholeFile(path, kJSONMax);
    if (!text.ok()) {
      return text.status();
    }
    try {
      summary = Json::parse(text.value());
      summary.at("reports").get<std::vector<Json>>();
    } catch (const std::exception& e) {
      // A damaged summary is kept aside for the administrator, never overwritten.
      (void)std::rename(path.c_str(), (path + ".bad").c_str());
      summary = {{"day", report.day}, {"reports", Json::array()}};
    }
  }
  Json& reports = summary["reports"];
  for (const Json& entry : reports) {
    if (entry.value("report-id", std::string()) == report.reportID &&
        entry.value("organization-name", std::string()) == report.organization) {
      return false;
    }
  }
  if (reports.size() >= kReportsPerDayMax) {
    return VStatus::Error("the day " + report.day + " has " + std::to_string(kReportsPerDayMax) +
                          " reports already");
  }
  reports.push_back(SummaryEntry(report));
  if (!IsDirectory(folder) && !CheckAndCreateDirectory(folder)) {
    return VStatus::Error("the folder " + folder + " cannot be made");
  }
  const VStatus written = WriteFileAtomically(path, summary.dump(1) + "\n");
  if (!written.ok()) {
    return written;
  }
  return true;
}

std::vector<std::string> VTLSReportInbox::SummaryDays(const std::string& folder) {
  std::vector<std::string> days = DaysOnFile(folder);
  std::reverse(days.begin(), days.end());
  return days;
}

VResult<std::vector<VTLSReceivedReport>> VTLSReportInbox::ReadSummary(const std::string& folder,
                                                                      std::string_view day) {
  if (!VTLSReportDay::DayStart(day)) {
    return VStatus::Error("not a day: " + std::string(day));
  }
  VResult<std::string> text = LoadWholeFile(SummaryPath(folder, day), kJSONMax);
  if (!text.ok()) {
    return text.status();
  }
  std::vector<VTLSReceivedReport> reports;
  try {
    const Json whole = Json::parse(text.value());
    for (const Json& entry : whole.at("reports")) {
      reports.push_back(FromSummaryEntry(entry, day));
    }
  } catch (const std::exception& e) {
    return VStatus::Error(std::string("the summary cannot be read: ") + e.what());
  }
  return reports;
}
