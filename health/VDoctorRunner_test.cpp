#include "health/VDoctorRunner.h"

#include <gtest/gtest.h>

#include "core/VSettings.h"
#include "health/VDoctorSettings.h"

namespace {

using Clock = VDoctorSchedule::Clock;
using std::chrono::seconds;

TEST(VDoctorScheduleTest, RunsDailyAndSettlesAfterTheLastChange) {
  const Clock::time_point start{};
  VDoctorSchedule schedule(start + seconds(30), "a");
  EXPECT_FALSE(schedule.runDue("a", start + seconds(29)));
  EXPECT_TRUE(schedule.runDue("a", start + seconds(30)));
  schedule.ran(start + seconds(40));
  EXPECT_FALSE(schedule.runDue("a", start + seconds(40) + VDoctorRunner::kInterval - seconds(1)));
  // Two changes a minute apart: one run, kSettleDelay after the second.
  const Clock::time_point change = start + seconds(1000);
  EXPECT_FALSE(schedule.runDue("b", change));
  EXPECT_FALSE(schedule.runDue("c", change + seconds(60)));
  EXPECT_FALSE(
      schedule.runDue("c", change + seconds(60) + VDoctorRunner::kSettleDelay - seconds(1)));
  EXPECT_TRUE(schedule.runDue("c", change + seconds(60) + VDoctorRunner::kSettleDelay));
  schedule.ran(change + seconds(100));
  EXPECT_TRUE(schedule.runDue("c", change + seconds(100) + VDoctorRunner::kInterval));
}

TEST(VDoctorSettingsTest, ABadEntryKeepsTheListInForce) {
  VSettings good;
  good.addArray({"zen.test 127.0.0.2-127.0.0.11", "b.test"}, VDoctorSettings::keyDoctorBlocklists);
  good.addString("remote.test", VDoctorSettings::keyDoctorPort25Domain);
  ASSERT_TRUE(VDoctorSettings::setSettings(good));
  VSettings bad;
  bad.addArray({"c.test", "d.test 127.0.0.x"}, VDoctorSettings::keyDoctorBlocklists);
  bad.addString("not a domain!", VDoctorSettings::keyDoctorPort25Domain);
  EXPECT_FALSE(VDoctorSettings::setSettings(bad));
  ASSERT_EQ(VDoctorSettings::Blocklists().size(), 2u);
  EXPECT_EQ(VDoctorSettings::Blocklists()[1].text(), "b.test 127.0.0.2");
  EXPECT_EQ(VDoctorSettings::Port25Domain(), "remote.test");
  // One text with entries separated by ";" reads as the list; written back as an array.
  VSettings text;
  text.addString("x.test 127.0.0.3; y.test", VDoctorSettings::keyDoctorBlocklists);
  text.addString("", VDoctorSettings::keyDoctorPort25Domain);
  ASSERT_TRUE(VDoctorSettings::setSettings(text));
  VSettings written;
  VDoctorSettings::getSettings(written);
  const VSettingsArray* lists = nullptr;
  ASSERT_TRUE(written.getArrayOption(lists, VDoctorSettings::keyDoctorBlocklists));
  ASSERT_NE(lists, nullptr);
  ASSERT_EQ(lists->size(), 2u);
  EXPECT_EQ(*(*lists)[0].asString(), "x.test 127.0.0.3");
  EXPECT_FALSE(written.contains(VDoctorSettings::keyDoctorPort25Domain));
}

}  // namespace
