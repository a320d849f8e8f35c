#include "web/VHealthPages.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <cstdio>

#include "core/VServer.h"
#include "health/VDoctorRunner.h"
#include "health/VDoctorSettings.h"
#include "net/VTLSCertificates.h"
#include "web/VMetricsPage.h"
#include "web/VTemplate.h"

namespace {

constexpr std::int64_t kMinute = 60;
constexpr std::int64_t kHour = 3600;
constexpr std::int64_t kDay = 86400;

std::string Tile(const char* id, const char* label, const std::string& figure,
                 const std::string& note = "") {
  return "<div class=\"tile\"><span class=\"label\">" + std::string(label) +
         "</span><span class=\"figure\" id=\"" + id + "\">" + EscapeHTML(figure) + "</span>" +
         (note.empty() ? "" : "<span class=\"note\">" + EscapeHTML(note) + "</span>") + "</div>\n";
}

std::string DaysLeftText(std::time_t notAfter, std::time_t now) {
  if (notAfter <= now) {
    return "ended " + VTLSCertificates::TimeText(notAfter);
  }
  return std::to_string((notAfter - now) / kDay) + " days left (until " +
         VTLSCertificates::TimeText(notAfter) + ")";
}

std::string CertificateList(const VHealthFigures& figures) {
  if (figures.certificates.empty()) {
    return "<p class=\"warning\">No certificate is served.</p>\n";
  }
  std::vector<VHealthFigures::Certificate> sorted = figures.certificates;
  std::sort(sorted.begin(), sorted.end(),
            [](const auto& a, const auto& b) { return a.notAfter < b.notAfter; });
  std::string html = "<ul class=\"health\">\n";
  for (const VHealthFigures::Certificate& certificate : sorted) {
    const bool ending =
        certificate.notAfter - figures.now < VTLSCertificates::kExpiryWarningDays * kDay;
    html += "<li" + std::string(ending ? " class=\"warning\"" : "") + ">" +
            EscapeHTML(certificate.name) + ": " +
            EscapeHTML(DaysLeftText(certificate.notAfter, figures.now)) + "</li>\n";
  }
  return html + "</ul>\n";
}

std::string LineClass(VDoctorStatus status) {
  return std::string("doctor-") + std::string(DoctorStatusName(status));
}

// The report's lines of at least `least` (warn: warnings and failures; ok: every line).
std::string DoctorLines(const VDoctorReport& report, VDoctorStatus least) {
  std::string html = "<ul class=\"doctor\">\n";
  for (const VDoctorLine& line : report.lines) {
    if (static_cast<int>(line.status) < static_cast<int>(least)) {
      continue;
    }
    html += "<li class=\"" + LineClass(line.status) + "\"><b>" +
            EscapeHTML(DoctorStatusName(line.status)) + "</b> <span class=\"check\">" +
            EscapeHTML(line.check) + "</span> " + EscapeHTML(line.text) + "</li>\n";
  }
  return html + "</ul>\n";
}

std::string DoctorSummary(const VDoctorReport& report) {
  return "Last checked " + VTLSCertificates::TimeText(report.when) + ": " +
         std::to_string(report.count(VDoctorStatus::kOK)) + " ok, " +
         std::to_string(report.count(VDoctorStatus::kWarn)) + " warnings, " +
         std::to_string(report.count(VDoctorStatus::kFail)) + " failures.";
}

void Gauge(std::string& out, const char* name, const char* help) {
  out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " gauge\n";
}

std::string LabelValue(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string SpanText(std::int64_t seconds) {
  seconds = std::max<std::int64_t>(seconds, 0);
  if (seconds < kMinute) {
    return std::to_string(seconds) + " s";
  }
  if (seconds < kHour) {
    return std::to_string(seconds / kMinute) + " min";
  }
  if (seconds < kDay) {
    return std::to_string(seconds / kHour) + " h " + std::to_string(seconds % kHour / kMinute) +
           " min";
  }
  return std::to_string(seconds / kDay) + " d " + std::to_string(seconds % kDay / kHour) + " h";
}

std::string SizeText(std::uint64_t bytes) {
  const char* units[] = {"B", "kB", "MB", "GB", "TB", "PB"};
  double value = static_cast<double>(bytes);
  std::size_t unit = 0;
  while (value >= 1000 && unit + 1 < std::size(units)) {
    value /= 1000;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", value, units[unit]);
  return text;
}

VHealthFigures CurrentHealthFigures() {
  return CurrentHealthFigures(CurrentMetricGauges());
}

VHealthFigures CurrentHealthFigures(const VMetrics::Gauges& gauges) {
  VHealthFigures figures;
  figures.now = std::time(nullptr);
  figures.queueLength = gauges.queueLength;
  figures.oldestAgeSeconds = gauges.oldestAgeSeconds;
  figures.today = VMetrics::TodayTotals(figures.now);
  for (const VCertificateInfo& info : VTLSCertificates::Certificates()) {
    figures.certificates.push_back({info.name, info.notAfter});
  }
  struct statvfs disk {};
  // The server runs in its base directory, which the name is then empty for.
  const std::string base = BaseDirectoryName.empty() ? std::string(".") : BaseDirectoryName;
  if (::statvfs(base.c_str(), &disk) == 0) {
    figures.diskFreeBytes = static_cast<std::uint64_t>(disk.f_bavail) * disk.f_frsize;
    figures.diskSizeBytes = static_cast<std::uint64_t>(disk.f_blocks) * disk.f_frsize;
  }
  figures.doctor = VDoctorRunner::Latest();
  return figures;
}

std::string DashboardHTML(const VHealthFigures& figures) {
  std::string html =
      "<section class=\"dashboard\" aria-label=\"Server health\">\n<h2>Health</h2>\n"
      "<div class=\"tiles\">\n";
  html += Tile("queue-length", "Queue", std::to_string(figures.queueLength),
               figures.queueLength == 0 ? "empty" : "oldest " + SpanText(figures.oldestAgeSeconds));
  html += Tile("received-today", "Received today", std::to_string(figures.today.received));
  // Both count recipients: a message to three addresses goes out (or in) three times.
  html +=
      Tile("relayed-today", "Sent out today", std::to_string(figures.today.relayed), "recipients");
  html += Tile("delivered-today", "Delivered here today", std::to_string(figures.today.delivered),
               "recipients");
  html += Tile("refused-today", "Refused today", std::to_string(figures.today.refused));
  if (figures.diskFreeBytes && figures.diskSizeBytes) {
    html += Tile("disk-free", "Disk free", SizeText(*figures.diskFreeBytes),
                 "of " + SizeText(*figures.diskSizeBytes));
  }
  html +=
      "</div>\n<p class=\"note\">Today: since midnight UTC. <a href=\"/Monitor/Traffic\">"
      "Traffic</a>, <a href=\"/Monitor/Queue.html\">queue</a>.</p>\n"
      "<h3>Certificates</h3>\n" +
      CertificateList(figures) + "<h3>Deliverability</h3>\n";
  if (!figures.doctor) {
    html += "<p>Not checked yet. <a href=\"/Monitor/Doctor\">Run the checks</a></p>\n";
  } else {
    html += "<p id=\"doctor-summary\">" + EscapeHTML(DoctorSummary(*figures.doctor)) +
            " <a href=\"/Monitor/Doctor\">Every check</a></p>\n";
    if (figures.doctor->count(VDoctorStatus::kOK) != figures.doctor->lines.size()) {
      html += DoctorLines(*figures.doctor, VDoctorStatus::kWarn);
    }
  }
  return html + "</section>\n";
}

std::string HealthPageHTML(const VHealthFigures& figures, std::string_view serverName) {
  const std::string name = EscapeHTML(serverName);
  return "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
         "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
         "<title>Health - " +
         name + "</title>\n<link rel=\"stylesheet\" href=\"/style.css\">\n</head>\n<body>\n" +
         "<header><a href=\"/\">" + name + "</a><h1>Server health</h1></header>\n" +
         DashboardHTML(figures) + "</body>\n</html>\n";
}

std::string HealthMetricsText(const VHealthFigures& figures) {
  std::string out;
  Gauge(out, "zelmora_messages_today",
        "Messages of the current UTC day: received, delivered locally, relayed, refused.");
  const std::pair<const char*, std::uint64_t> today[] = {{"received", figures.today.received},
                                                         {"delivered", figures.today.delivered},
                                                         {"relayed", figures.today.relayed},
                                                         {"refused", figures.today.refused}};
  for (const auto& [kind, count] : today) {
    out += std::string("zelmora_messages_today{kind=\"") + kind + "\"} " + std::to_string(count) +
           "\n";
  }
  if (figures.diskFreeBytes && figures.diskSizeBytes) {
    Gauge(out, "zelmora_disk_free_bytes",
          "Bytes free for the server in the base directory's file system.");
    out += "zelmora_disk_free_bytes " + std::to_string(*figures.diskFreeBytes) + "\n";
    Gauge(out, "zelmora_disk_size_bytes", "Size of the base directory's file system in bytes.");
    out += "zelmora_disk_size_bytes " + std::to_string(*figures.diskSizeBytes) + "\n";
  }
  if (!figures.certificates.empty()) {
    Gauge(out, "zelmora_certificate_expiry_seconds",
          "Seconds until the TLS certificate ends; negative once it has.");
    for (const VHealthFigures::Certificate& certificate : figures.certificates) {
      out += "zelmora_certificate_expiry_seconds{name=\"" + LabelValue(certificate.name) + "\"} " +
             std::to_string(static_cast<long long>(certificate.notAfter - figures.now)) + "\n";
    }
  }
  if (figures.doctor) {
    Gauge(out, "zelmora_doctor_checks", "Results of the last deliverability check, by status.");
    for (const VDoctorStatus status :
         {VDoctorStatus::kOK, VDoctorStatus::kWarn, VDoctorStatus::kFail}) {
      out += "zelmora_doctor_checks{status=\"" + std::string(DoctorStatusName(status)) + "\"} " +
             std::to_string(figures.doctor->count(status)) + "\n";
    }
    Gauge(out, "zelmora_doctor_last_run_timestamp_seconds",
          "Unix time of the last deliverability check.");
    out += "zelmora_doctor_last_run_timestamp_seconds " +
           std::to_string(static_cast<long long>(figures.doctor->when)) + "\n";
  }
  return out;
}

std::string DoctorPageHTML(const std::optional<VDoctorReport>& report, std::string_view serverName,
                           const std::vector<VDoctorBlocklist>& blocklists,
                           std::string_view port25Domain) {
  const std::string name = EscapeHTML(serverName);
  std::string page =
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
      "<title>Deliverability - " +
      name + "</title>\n<link rel=\"stylesheet\" href=\"/style.css\">\n</head>\n<body>\n" +
      "<header><a href=\"/\">" + name +
      "</a><h1>Deliverability</h1></header>\n"
      "<p class=\"note\">Whether other servers will accept this server's mail: the DNS records "
      "of every domain, the reverse DNS and block lists of the public address, the certificate. "
      "The server checks once a day and after a change of its names; the same checks run with "
      "<code>zelmora-admin doctor</code>.</p>\n"
      "<form method=\"post\" action=\"/Monitor/Doctor\"><input type=\"hidden\" name=\"Token\" "
      "value=\"^%\"><button type=\"submit\" name=\"" +
      std::string(tRunDoctorField) + "\" value=\"1\">Run the checks now</button></form>\n";
  std::string lists;
  for (const VDoctorBlocklist& list : blocklists) {
    lists += (lists.empty() ? "" : "; ") + list.text();
  }
  page += "<p class=\"note\">Block lists asked, with the answers that mean listed: " +
          EscapeHTML(lists.empty() ? std::string("none") : lists) +
          ". Outgoing port 25 tried daily with: " +
          EscapeHTML(port25Domain.empty() ? std::string("no domain") : std::string(port25Domain)) +
          ". Main settings DoctorBlocklists and DoctorPort25Domain.</p>\n";
  if (!report) {
    return page + "<p>Not checked yet.</p>\n</body>\n</html>\n";
  }
  page += "<p id=\"doctor-summary\">" + EscapeHTML(DoctorSummary(*report)) + "</p>\n";
  page += DoctorLines(*report, VDoctorStatus::kOK);
  return page + "</body>\n</html>\n";
}

std::string DoctorPage(bool runNow) {
  std::optional<VDoctorReport> report;
  if (runNow) {
    report = VDoctorRunner::RunNow();
  } else {
    report = VDoctorRunner::Latest();
  }
  return DoctorPageHTML(report, ServerDomainName, VDoctorSettings::Blocklists(),
                        VDoctorSettings::Port25Domain());
}
