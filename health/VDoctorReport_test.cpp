#include "health/VDoctorReport.h"

#include <gtest/gtest.h>

namespace {

TEST(VDoctorReportTest, FileReadsBackAndCounts) {
  VDoctorReport report;
  report.when = 1'800'000'000;
  report.lines = {{VDoctorStatus::kOK, "MX", "example.org has the MX record \"mail\""},
                  {VDoctorStatus::kWarn, "DMARC", "p=none\nsecond line"},
                  {VDoctorStatus::kFail, "PTR", "no PTR record"}};
  const std::optional<VDoctorReport> back = VDoctorReport::FromJSON(report.json());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->when, report.when);
  EXPECT_EQ(back->lines, report.lines);
  EXPECT_EQ(back->count(VDoctorStatus::kWarn), 1u);
  EXPECT_TRUE(back->anyFailed());
  EXPECT_EQ(report.text().substr(0, 8), "ok    MX");
}

TEST(VDoctorReportTest, TextsThatAreNotUTF8StillMakeAFile) {
  VDoctorReport report;
  report.lines = {{VDoctorStatus::kFail, "PTR", "names host\xff.example"}};
  const std::optional<VDoctorReport> back = VDoctorReport::FromJSON(report.json());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->lines.front().text, "names host\xEF\xBF\xBD.example");
}

TEST(VDoctorReportTest, BrokenFilesAreRefused) {
  for (const char* text : {"", "{", "[]", "{\"time\": 1}", "{\"time\": \"x\", \"lines\": []}",
                           "{\"time\": 1, \"lines\": [{\"status\": \"bad\", \"check\": \"MX\", "
                           "\"text\": \"\"}]}",
                           "{\"time\": 1, \"lines\": [{\"status\": \"ok\", \"check\": 5, "
                           "\"text\": \"\"}]}"}) {
    EXPECT_FALSE(VDoctorReport::FromJSON(text).has_value()) << text;
  }
}

}  // namespace
