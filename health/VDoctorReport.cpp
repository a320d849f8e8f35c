#include "health/VDoctorReport.h"

#include <algorithm>
#include <nlohmann/json.hpp>

namespace {

// More lines than the checks of a few hundred domains ever give: a file that claims more is
// not ours.
constexpr std::size_t kLinesMax = 10000;

std::optional<VDoctorStatus> StatusNamed(std::string_view name) {
  for (const VDoctorStatus status :
       {VDoctorStatus::kOK, VDoctorStatus::kWarn, VDoctorStatus::kFail}) {
    if (DoctorStatusName(status) == name) {
      return status;
    }
  }
  return std::nullopt;
}

}  // namespace

std::size_t VDoctorReport::count(VDoctorStatus status) const {
  return static_cast<std::size_t>(
      std::count_if(lines.begin(), lines.end(),
                    [status](const VDoctorLine& line) { return line.status == status; }));
}

std::string VDoctorReport::text() const {
  std::string out;
  for (const VDoctorLine& line : lines) {
    out += DoctorLineText(line) + "\n";
  }
  return out;
}

std::string VDoctorReport::json() const {
  nlohmann::json document;
  document["time"] = static_cast<long long>(when);
  nlohmann::json list = nlohmann::json::array();
  for (const VDoctorLine& line : lines) {
    list.push_back(
        {{"status", DoctorStatusName(line.status)}, {"check", line.check}, {"text", line.text}});
  }
  document["lines"] = std::move(list);
  // The texts quote strangers' DNS answers, which need not be UTF-8: such bytes are written as
  // U+FFFD rather than failing the file.
  return document.dump(1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

std::optional<VDoctorReport> VDoctorReport::FromJSON(std::string_view text) {
  const nlohmann::json document = nlohmann::json::parse(text, nullptr, false);
  if (!document.is_object() || !document.contains("time") ||
      !document["time"].is_number_integer() || !document.contains("lines") ||
      !document["lines"].is_array() || document["lines"].size() > kLinesMax) {
    return std::nullopt;
  }
  VDoctorReport report;
  report.when = static_cast<std::time_t>(document["time"].get<long long>());
  for (const nlohmann::json& entry : document["lines"]) {
    if (!entry.is_object() || !entry.contains("status") || !entry["status"].is_string() ||
        !entry.contains("check") || !entry["check"].is_string() || !entry.contains("text") ||
        !entry["text"].is_string()) {
      return std::nullopt;
    }
    const std::optional<VDoctorStatus> status = StatusNamed(entry["status"].get<std::string>());
    if (!status) {
      return std::nullopt;
    }
    report.lines.push_back(
        {*status, entry["check"].get<std::string>(), entry["text"].get<std::string>()});
  }
  return report;
}
