#pragma once
// The "metrics" document of the "Monitor" realm: the server's counters and gauges in the
// Prometheus text exposition format. Any HTTP session thread.

#include <string>
#include <string_view>

#include "core/VMetrics.h"

inline constexpr std::string_view tMetricsDocument = "metrics";
inline constexpr std::string_view tMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

// The page as it stands now: the counters, the queue and the open sessions of each module.
std::string MetricsPage();

// The queue's length and oldest message, and the open sessions of each module, now.
VMetrics::Gauges CurrentMetricGauges();

// Hands the counters and gauges as they stand to the traffic history (VTrafficHistory).
// The server's idle loop calls it every few seconds; the overview page before it draws.
void SampleTraffic();
