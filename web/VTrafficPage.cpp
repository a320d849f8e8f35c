/*
 * Renders the traffic page as static HTML with three inline SVG line charts, built from per-minute
 * samples ordered oldest first. TrafficPage takes a fresh sample, formats the local time and
 * passes the shared history's last hour to TrafficPageHTML. TrafficPageHTML writes the page head
 * and calls Chart once per chart. Each chart is described by a list of VSeries, whose value
 * function picks one counter out of a minute, so the same Chart code scales, draws and summarises
 * any counter.
 */
#include "web/VTrafficPage.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <functional>
#include <vector>

#include "core/VServer.h"
#include "web/VMetricsPage.h"
#include "web/VTemplate.h"

namespace {

// Chart geometry in SVG user units; the chart scales to the page width.
constexpr int kWidth = 640;
constexpr int kHeight = 170;
constexpr int kLeft = 44;
constexpr int kRight = 10;
constexpr int kTop = 10;
constexpr int kBottom = 24;

struct VSeries {
  const char* name;
  const char* colour;  // of the line, an SVG attribute
  const char* key;     // the legend's class in style.css, which has the same colour
  // Reads this series' number from a minute; Chart calls it for scaling, for each point and dot,
  // and for the legend.
  std::function<std::int64_t(const VTrafficHistory::Minute&)> value;
};

// The smallest of 1, 2, 5 times a power of ten that is at least `value`: a round top line.
std::int64_t RoundUp(std::int64_t value) {
  // Tries 1, 2, 5, then 10, 20, 50 and so on: 14 gives 20, 5 gives 5, 1 gives 1.
  std::int64_t step = 1;
  while (true) {
    for (const std::int64_t factor : {1, 2, 5}) {
      if (step * factor >= value) {
        return step * factor;
      }
    }
    step *= 10;
  }
}

std::string Number(double value) {
  char text[32];
  // One decimal is enough for SVG coordinates; y(10) with a top of 20 gives "78.0".
  std::snprintf(text, sizeof text, "%.1f", value);
  return text;
}

std::string Chart(const char* title, const std::vector<VTrafficHistory::Minute>& minutes,
                  const std::vector<VSeries>& series) {
  // Scans every minute, sampled or not, and every series, so all lines of one chart share one
  // vertical scale.
  std::int64_t highest = 0;
  for (const VTrafficHistory::Minute& minute : minutes) {
    for (const VSeries& line : series) {
      highest = std::max(highest, line.value(minute));
    }
  }
  // At least 1, so an all-zero chart still has a top and y never divides by zero; a highest minute
  // of 14 gives a top of 20.
  const std::int64_t top = RoundUp(std::max<std::int64_t>(highest, 1));
  const double plotWidth = kWidth - kLeft - kRight;
  const double plotHeight = kHeight - kTop - kBottom;
  // The plot is 586 units wide and 136 high; with 60 minutes the points stand 586/59, about 9.93,
  // apart, and a single minute gets a step of 0.
  const double step = minutes.size() > 1 ? plotWidth / static_cast<double>(minutes.size() - 1) : 0;
  auto x = [&](std::size_t i) { return kLeft + step * static_cast<double>(i); };
  // Maps 0 to the plot's bottom (y 146) and top to its top (y 10), because SVG y grows downward.
  auto y = [&](std::int64_t v) {
    return kTop + plotHeight - plotHeight * static_cast<double>(v) / static_cast<double>(top);
  };

  std::string svg = "<figure class=\"chart\"><figcaption>" + std::string(title) +
                    "</figcaption>\n<svg viewBox=\"0 0 " + std::to_string(kWidth) + " " +
                    std::to_string(kHeight) + "\" role=\"img\" aria-label=\"" + title + "\">\n";
  // Grid: the top value, its half, and zero; the time axis in 15-minute marks.
  // A half line only where half the top is a whole number (not for a top of 1 or 5).
  std::vector<std::int64_t> marks = {top, 0};
  // For a top of 20 the grid lines are 20, 0 and 10.
  if (top % 2 == 0) {
    marks.push_back(top / 2);
  }
  for (const std::int64_t mark : marks) {
    svg += "<line x1=\"" + std::to_string(kLeft) + "\" x2=\"" + std::to_string(kWidth - kRight) +
           "\" y1=\"" + Number(y(mark)) + "\" y2=\"" + Number(y(mark)) +
           "\" stroke=\"#d5dae3\"/>\n<text x=\"" + std::to_string(kLeft - 6) + "\" y=\"" +
           Number(y(mark) + 4) + "\" text-anchor=\"end\" font-size=\"11\" fill=\"#5a6272\">" +
           std::to_string(mark) + "</text>\n";
  }
  // Labels count back from the newest minute: with 60 minutes they read -59, -44, -29 and -14 min
  // at indexes 0, 15, 30 and 45.
  for (std::size_t i = 0; i < minutes.size(); i += 15) {
    const std::size_t ago = minutes.size() - 1 - i;
    svg += "<text x=\"" + Number(x(i)) + "\" y=\"" + std::to_string(kHeight - 6) +
           "\" text-anchor=\"middle\" font-size=\"11\" fill=\"#5a6272\">-" + std::to_string(ago) +
           " min</text>\n";
  }
  svg += "<text x=\"" + Number(x(minutes.size() - 1)) + "\" y=\"" + std::to_string(kHeight - 6) +
         "\" text-anchor=\"end\" font-size=\"11\" fill=\"#5a6272\">now</text>\n";
  // One line per series over the minutes the server was sampled in.
  for (const VSeries& line : series) {
    std::string points;
    for (std::size_t i = 0; i < minutes.size(); ++i) {
      // Unsampled minutes are skipped rather than drawn as zero, so the line spans only the time
      // the server ran; ten sampled minutes give ten points.
      if (!minutes[i].sampled) {
        continue;
      }
      points += Number(x(i)) + "," + Number(y(line.value(minutes[i]))) + " ";
    }
    if (!points.empty()) {
      svg += "<polyline fill=\"none\" stroke-width=\"2\" stroke=\"" + std::string(line.colour) +
             "\" points=\"" + points + "\"/>\n";
    }
    // A dot on each sampled minute, so a single minute shows too.
    for (std::size_t i = 0; i < minutes.size(); ++i) {
      // Zero values get no dot, so a series resting at zero shows only its line.
      if (minutes[i].sampled && line.value(minutes[i]) > 0) {
        svg += "<circle r=\"3\" cx=\"" + Number(x(i)) + "\" cy=\"" +
               Number(y(line.value(minutes[i]))) + "\" fill=\"" + std::string(line.colour) +
               "\"/>\n";
      }
    }
  }
  svg += "</svg>\n<p class=\"legend\">";
  for (const VSeries& line : series) {
    std::int64_t total = 0;
    std::int64_t latest = 0;
    std::int64_t most = 0;
    // latest ends as the value of the newest sampled minute, or 0 when none was sampled; most is
    // the largest over all minutes.
    for (const VTrafficHistory::Minute& minute : minutes) {
      total += line.value(minute);
      most = std::max(most, line.value(minute));
      if (minute.sampled) {
        latest = line.value(minute);
      }
    }
    svg += "<span><b class=\"" + std::string(line.key) + "\">&#9644;</b> " + line.name + ": " +
           std::to_string(latest) + " now, " + std::to_string(most) + " at most</span> ";
  }
  svg += "</p></figure>\n";
  return svg;
}

}  // namespace

std::string TrafficPageHTML(const std::vector<VTrafficHistory::Minute>& minutes,
                            std::string_view serverName, std::string_view timeText) {
  using M = VTrafficHistory::Minute;
  const std::string name = EscapeHTML(serverName);
  std::string page =
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
      "<meta http-equiv=\"refresh\" content=\"60\">\n"
      "<title>Traffic - " +
      name +
      "</title>\n<link rel=\"stylesheet\" href=\"/style.css\">\n</head>\n<body>\n"
      "<header><a href=\"/\">" +
      name +
      "</a><h1>Traffic of the last hour</h1></header>\n<p class=\"note\">Per minute, up to " +
      EscapeHTML(timeText) +
      "; the page renews itself every minute. The same counters as <a "
      "href=\"/Monitor/metrics\">metrics</a>.</p>\n";
  // Counters are cast to int64 so that each lambda matches the one std::function signature in
  // VSeries.
  page += Chart("Messages per minute", minutes,
                {{"received", "#2a5db0", "k-blue",
                  [](const M& m) { return static_cast<std::int64_t>(m.received); }},
                 {"delivered", "#2e8b57", "k-green",
                  [](const M& m) { return static_cast<std::int64_t>(m.delivered); }},
                 {"relayed", "#c27c0e", "k-orange",
                  [](const M& m) { return static_cast<std::int64_t>(m.relayed); }},
                 {"refused", "#b03a2e", "k-red",
                  [](const M& m) { return static_cast<std::int64_t>(m.refused); }}});
  page +=
      Chart("Queue length", minutes,
            {{"messages queued", "#6a3fb0", "k-purple", [](const M& m) { return m.queueLength; }}});
  page += Chart("Open sessions", minutes,
                {{"SMTP", "#2a5db0", "k-blue", [](const M& m) { return m.sessions[0]; }},
                 {"POP3", "#2e8b57", "k-green", [](const M& m) { return m.sessions[1]; }},
                 {"IMAP", "#c27c0e", "k-orange", [](const M& m) { return m.sessions[2]; }},
                 {"HTTP", "#5a6272", "k-grey", [](const M& m) { return m.sessions[3]; }},
                 {"password", "#b03a2e", "k-red", [](const M& m) { return m.sessions[4]; }}});
  page += "<p><a href=\"/\">Back to the start page</a></p>\n</body>\n</html>\n";
  return page;
}

std::string TrafficPage() {
  // Sampling first makes the minute now in progress part of the hour shown.
  SampleTraffic();
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  // localtime_r fills this call's own tm rather than a shared static one, so concurrent requests
  // do not overwrite each other's time.
  localtime_r(&now, &local);
  char clock[16];
  std::strftime(clock, sizeof clock, "%H:%M", &local);
  // The heading's clock and the hour of minutes are both taken from the same now.
  return TrafficPageHTML(VTrafficHistory::Shared().lastHour(now), ServerDomainName, clock);
}
