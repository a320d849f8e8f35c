#pragma once
// The server's health at a glance: the start page's dashboard (queue, today's messages,
// certificates, disk space, the doctor's warnings and failures), the same figures for the
// metrics page, and the "Doctor" document of the "Monitor" realm, which shows the doctor's last
// results and runs the checks again on request ("Run the checks now", a form with the login's
// token). Any HTTP session thread; the checks themselves run on the requesting session's
// thread, which waits for them as zelmora-admin doctor does.

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/VMetrics.h"
#include "health/VDoctorReport.h"

inline constexpr std::string_view tDoctorDocument = "Doctor";
// The dashboard as a page of its own, for a browser that sends no login with the start page.
inline constexpr std::string_view tHealthDocument = "Health";
// The field of the page's button.
inline constexpr const char* tRunDoctorField = "Run";

struct VHealthFigures {
  std::time_t now = 0;
  std::int64_t queueLength = 0;
  std::int64_t oldestAgeSeconds = 0;  // 0 when the queue is empty
  VMetrics::Totals today;
  struct Certificate {
    std::string name;
    std::time_t notAfter = 0;
  };
  std::vector<Certificate> certificates;
  std::optional<std::uint64_t> diskFreeBytes;  // in the base directory's file system
  std::optional<std::uint64_t> diskSizeBytes;
  std::optional<VDoctorReport> doctor;
};

// The figures now (queue, counters, certificates, statvfs of the base directory, the doctor's
// last results); the queue's from `gauges` when the caller has them already.
VHealthFigures CurrentHealthFigures();
VHealthFigures CurrentHealthFigures(const VMetrics::Gauges& gauges);

// The dashboard's HTML, ready to stand in the start page. Pure.
std::string DashboardHTML(const VHealthFigures& figures);
// The dashboard as a whole page. Pure.
std::string HealthPageHTML(const VHealthFigures& figures, std::string_view serverName);
// The figures in Prometheus text format, appended to the metrics page. Pure.
std::string HealthMetricsText(const VHealthFigures& figures);
// The whole Doctor page for `report` (none: never run), naming the block lists asked and the
// domain port 25 is tried with. Pure.
std::string DoctorPageHTML(const std::optional<VDoctorReport>& report, std::string_view serverName,
                           const std::vector<VDoctorBlocklist>& blocklists = {},
                           std::string_view port25Domain = {});

// The Doctor page now; with `runNow` the checks run first.
std::string DoctorPage(bool runNow);

// "3 h 20 min", "45 s", "2 d 4 h": an age or a span for people.
std::string SpanText(std::int64_t seconds);
// "12.3 GB": a size for people (powers of 1000).
std::string SizeText(std::uint64_t bytes);
