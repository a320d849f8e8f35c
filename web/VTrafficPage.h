#pragma once
// The "Traffic" document of the "Monitor" realm: the last hour at a glance, as charts the
// server draws itself (inline SVG, no script): messages received, delivered, relayed and
// refused per minute, the queue length, and the open sessions of each protocol. The numbers
// are the metrics counters (VMetrics) as kept minute by minute by VTrafficHistory.

#include <string>
#include <string_view>
#include <vector>

#include "core/VTrafficHistory.h"

inline constexpr std::string_view tTrafficDocument = "Traffic";

// The whole HTML page for `minutes` (oldest first); `serverName` heads it. Pure.
std::string TrafficPageHTML(const std::vector<VTrafficHistory::Minute>& minutes,
                            std::string_view serverName, std::string_view timeText);

// The page as it stands now (takes a fresh sample first).
std::string TrafficPage();
