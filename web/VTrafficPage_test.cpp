#include "web/VTrafficPage.h"

#include <string>

#include <gtest/gtest.h>

namespace {

std::size_t Count(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

TEST(VTrafficPageTest, ChartsAreDrawnFromTheMinutesWithoutScript) {
  std::vector<VTrafficHistory::Minute> minutes(60);
  for (std::size_t i = 0; i < minutes.size(); ++i) {
    minutes[i].minute = static_cast<std::int64_t>(i);
  }
  for (std::size_t i = 50; i < 60; ++i) {  // the server ran for the last ten minutes
    minutes[i].sampled = true;
    minutes[i].received = i - 45;  // 5 to 14
    minutes[i].queueLength = 3;
    minutes[i].sessions[2] = 1;
  }
  const std::string page = TrafficPageHTML(minutes, "mail<example>", "12:34");
  EXPECT_EQ(page.find("<script"), std::string::npos);
  EXPECT_EQ(Count(page, "<svg "), 3u);
  EXPECT_NE(page.find("mail&lt;example&gt;"), std::string::npos);
  EXPECT_EQ(page.find("mail<example>"), std::string::npos);
  // Lines only over the sampled minutes: ten points each.
  const std::size_t line = page.find("<polyline");
  ASSERT_NE(line, std::string::npos);
  const std::size_t points = page.find("points=\"", line) + 8;
  const std::string pointText = page.substr(points, page.find('"', points) - points);
  EXPECT_EQ(Count(pointText, ","), 10u);
  // The top of the message chart is a round number at or above the highest minute.
  EXPECT_NE(page.find(">20</text>"), std::string::npos);
  EXPECT_NE(page.find("received: 14 now, 14 at most"), std::string::npos);
  EXPECT_NE(page.find("IMAP: 1 now, 1 at most"), std::string::npos);
}

}  // namespace
