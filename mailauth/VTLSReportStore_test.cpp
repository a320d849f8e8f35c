// The store: counts wait in memory, a flush merges them into the day's file, a damaged file is
// kept aside rather than lost or overwritten blindly.

#include "mailauth/VTLSReportStore.h"

#include <gtest/gtest.h>

#include "core/VFiles.h"
#include "tests/support/VTempBase.h"

namespace {

constexpr std::int64_t kDay1 = 1765584000;  // 2025-12-13T00:00:00Z
constexpr std::int64_t kDay2 = kDay1 + 86400;

VTLSSessionResult Outcome(VTLSResultType type) {
  VTLSSessionResult result;
  result.policyDomain = "b.example";
  result.policyType = VTLSPolicyType::kTLSA;
  result.policyStrings = {"3 1 1 0123abcd"};
  result.mxHost = "mx.b.example";
  result.result = type;
  return result;
}

std::uint64_t Successes(const VTLSReportStore& store, const std::string& day) {
  VResult<VTLSReportDay> read = store.readDay(day);
  EXPECT_TRUE(read.ok()) << (read.ok() ? "" : read.status().text());
  return read.ok() ? read.value().domains().at("b.example").front().successes : 0;
}

TEST(VTLSReportStoreTest, FlushesMergeIntoEachDaysFile) {
  VTempBase base;
  {
    VTLSReportStore store(base.file("TLSReports"));
    EXPECT_TRUE(store.daysOnFile().empty());
    store.add(Outcome(VTLSResultType::kSuccess), kDay1 + 10);
    store.add(Outcome(VTLSResultType::kSuccess), kDay1 + 86399);
    store.add(Outcome(VTLSResultType::kSuccess), kDay2);
    ASSERT_TRUE(store.flush().ok());
    EXPECT_EQ(store.daysOnFile(), (std::vector<std::string>{"2025-12-13", "2025-12-14"}));
    EXPECT_EQ(Successes(store, "2025-12-13"), 2u);
  }
  // A new store (the server restarted) adds to what the files hold.
  VTLSReportStore again(base.file("TLSReports"));
  again.add(Outcome(VTLSResultType::kSuccess), kDay1 + 20);
  again.add(Outcome(VTLSResultType::kDANERequired), kDay1 + 20);
  ASSERT_TRUE(again.flush().ok());
  EXPECT_EQ(Successes(again, "2025-12-13"), 3u);
  EXPECT_EQ(Successes(again, "2025-12-14"), 1u);
  EXPECT_EQ(again.readDay("2025-12-13").value().domains().at("b.example").front().failures, 1u);

  again.removeDay("2025-12-13");
  EXPECT_EQ(again.daysOnFile(), (std::vector<std::string>{"2025-12-14"}));
}

TEST(VTLSReportStoreTest, ADamagedDayFileIsKeptAsideAndStartedAnew) {
  VTempBase base;
  base.write("TLSReports/2025-12-13.json", "{ not json");
  base.write("TLSReports/notes.txt", "not a day");
  VTLSReportStore store(base.file("TLSReports"));
  EXPECT_FALSE(store.readDay("2025-12-13").ok());
  store.add(Outcome(VTLSResultType::kSuccess), kDay1);
  ASSERT_TRUE(store.flush().ok());
  EXPECT_EQ(Successes(store, "2025-12-13"), 1u);
  EXPECT_EQ(ReadWholeFile(base.file("TLSReports/2025-12-13.json.bad")), "{ not json");
  EXPECT_EQ(store.daysOnFile(), (std::vector<std::string>{"2025-12-13"}));
}

TEST(VTLSReportStoreTest, TheRunningStoreCountsRecordsAndFlushesAtStop) {
  VTempBase base;
  VTLSReportLog::record(Outcome(VTLSResultType::kSuccess));  // no store: nowhere to go
  VTLSReportStore::Start(base.string());
  ASSERT_NE(VTLSReportStore::Running(), nullptr);
  VTLSReportLog::record(Outcome(VTLSResultType::kSuccess));
  VTLSReportLog::record(Outcome(VTLSResultType::kSuccess));
  VTLSReportStore::Stop();
  EXPECT_EQ(VTLSReportStore::Running(), nullptr);
  VTLSReportStore reader(base.file(VTLSReportStore::tFolderName));
  std::uint64_t total = 0;  // one day, or two when the test ran across midnight
  for (const std::string& day : reader.daysOnFile()) {
    total += Successes(reader, day);
  }
  EXPECT_EQ(total, 2u);
}

}  // namespace
