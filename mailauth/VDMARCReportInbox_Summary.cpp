// "VDMARCReportInbox (Summary)": the per-day summary files of received DMARC reports, JSON
// in the domain's "DMARCReports" folder, one entry per report.

#include "mailauth/VDMARCReportInbox.h"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>

#include "core/VFiles.h"
#include "core/VServer.h"
#include "mailauth/VDayFileStore.h"
#include "mailauth/VTLSReportDay.h"

namespace {

using Json = nlohmann::json;

std::mutex summaryLock;  // a leaf: one summary file written at a time

// A full day holds kSourcesPerDayMax sources of about 200 bytes and their reports.
constexpr std::size_t kSummaryFileMax = 32 * 1024 * 1024;

std::string SummaryPath(const std::string& folder, std::string_view day) {
  return JoinPath(folder, std::string(day) + ".json");
}

Json SourceEntry(const VDMARCSourceSummary& source) {
  return {{"address", source.address},          {"ours", source.ours},
          {"messages", source.messages},        {"spf-pass", source.spfPass},
          {"spf-fail", source.spfFail},         {"dkim-pass", source.dkimPass},
          {"dkim-fail", source.dkimFail},       {"aligned-pass", source.alignedPass},
          {"aligned-fail", source.alignedFail}, {"dispositions", source.dispositions}};
}

Json ReportEntry(const VDMARCReceivedReport& report) {
  Json sources = Json::array();
  for (const VDMARCSourceSummary& source : report.sources) {
    sources.push_back(SourceEntry(source));
  }
  return {{"org-name", report.orgName}, {"report-id", report.reportID},
          {"email", report.email},      {"begin", report.begin},
          {"end", report.end},          {"policy-domain", report.policyDomain},
          {"policy", report.policy},    {"sources", std::move(sources)}};
}

VDMARCSourceSummary SourceOf(const Json& entry) {
  VDMARCSourceSummary source;
  source.address = entry.at("address").get<std::string>();
  source.ours = entry.at("ours").get<bool>();
  source.messages = entry.at("messages").get<std::uint64_t>();
  source.spfPass = entry.at("spf-pass").get<std::uint64_t>();
  source.spfFail = entry.at("spf-fail").get<std::uint64_t>();
  source.dkimPass = entry.at("dkim-pass").get<std::uint64_t>();
  source.dkimFail = entry.at("dkim-fail").get<std::uint64_t>();
  source.alignedPass = entry.at("aligned-pass").get<std::uint64_t>();
  source.alignedFail = entry.at("aligned-fail").get<std::uint64_t>();
  source.dispositions = entry.at("dispositions").get<std::map<std::string, std::uint64_t>>();
  return source;
}

VDMARCReceivedReport ReportOf(const Json& entry, std::string_view day) {
  VDMARCReceivedReport report;
  report.orgName = entry.at("org-name").get<std::string>();
  report.reportID = entry.at("report-id").get<std::string>();
  report.email = entry.value("email", std::string());
  report.day = std::string(day);
  report.begin = entry.at("begin").get<std::int64_t>();
  report.end = entry.at("end").get<std::int64_t>();
  report.policyDomain = entry.at("policy-domain").get<std::string>();
  report.policy = entry.value("policy", std::string());
  for (const Json& source : entry.at("sources")) {
    report.sources.push_back(SourceOf(source));
  }
  return report;
}

// The day's summary as stored; a fresh one when there is none, or when the file is damaged
// (then kept aside as ".bad" for the administrator, never overwritten).
VResult<Json> LoadDay(const std::string& path, const std::string& day) {
  const Json fresh = {{"day", day}, {"reports", Json::array()}};
  if (!FileExists(path)) {
    return fresh;
  }
  VResult<std::string> text = LoadWholeFile(path, kSummaryFileMax);
  if (!text.ok()) {
    return text.status();
  }
  try {
    Json summary = Json::parse(text.value());
    if (summary.at("reports").is_array()) {
      return summary;
    }
  } catch (const std::exception&) {
  }
  (void)std::rename(path.c_str(), (path + ".bad").c_str());
  return fresh;
}

std::size_t SourceCount(const Json& reports) {
  std::size_t count = 0;
  for (const Json& entry : reports) {
    count += entry.contains("sources") ? entry["sources"].size() : 0;
  }
  return count;
}

void RemoveOldDays(const std::string& folder) {
  const std::vector<std::string> days = VDMARCReportInbox::SummaryDays(folder);
  for (std::size_t index = VDMARCReportInbox::kDaysKept; index < days.size(); ++index) {
    std::error_code ignored;
    std::filesystem::remove(SummaryPath(folder, days[index]), ignored);
  }
}

}  // namespace

VResult<bool> VDMARCReportInbox::AddToSummary(const std::string& folder,
                                              const VDMARCReceivedReport& report) {
  std::lock_guard<std::mutex> guard(summaryLock);
  const std::string path = SummaryPath(folder, report.day);
  VResult<Json> loaded = LoadDay(path, report.day);
  if (!loaded.ok()) {
    return loaded.status();
  }
  Json& summary = loaded.value();
  Json& reports = summary["reports"];
  for (const Json& entry : reports) {
    if (entry.value("report-id", std::string()) == report.reportID &&
        entry.value("org-name", std::string()) == report.orgName) {
      return false;
    }
  }
  if (reports.size() >= kReportsPerDayMax) {
    return VStatus::Error("the day " + report.day + " has " + std::to_string(kReportsPerDayMax) +
                          " reports already");
  }
  if (SourceCount(reports) + report.sources.size() > kSourcesPerDayMax) {
    return VStatus::Error("the day " + report.day + " has " + std::to_string(kSourcesPerDayMax) +
                          " source addresses already");
  }
  reports.push_back(ReportEntry(report));
  if (!IsDirectory(folder) && !CheckAndCreateDirectory(folder)) {
    return VStatus::Error("the folder " + folder + " cannot be made");
  }
  const VStatus written = WriteFileAtomically(path, summary.dump(1) + "\n");
  if (!written.ok()) {
    return written;
  }
  RemoveOldDays(folder);
  return true;
}

std::vector<std::string> VDMARCReportInbox::SummaryDays(const std::string& folder) {
  std::vector<std::string> days = DaysOnFile(folder);
  std::reverse(days.begin(), days.end());
  return days;
}

VResult<std::vector<VDMARCReceivedReport>> VDMARCReportInbox::ReadSummary(const std::string& folder,
                                                                          std::string_view day) {
  if (!VTLSReportDay::DayStart(day)) {
    return VStatus::Error("not a day: " + std::string(day));
  }
  VResult<std::string> text = LoadWholeFile(SummaryPath(folder, day), kSummaryFileMax);
  if (!text.ok()) {
    return text.status();
  }
  std::vector<VDMARCReceivedReport> reports;
  try {
    const Json whole = Json::parse(text.value());
    for (const Json& entry : whole.at("reports")) {
      reports.push_back(ReportOf(entry, day));
    }
  } catch (const std::exception& e) {
    return VStatus::Error(std::string("the summary cannot be read: ") + e.what());
  }
  return reports;
}
