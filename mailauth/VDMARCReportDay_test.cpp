// The day's DMARC counts: rows of the same key counted together, the bounds, the day file read
// back (and refused when damaged), the report made of a domain, and the store's flush.

#include "mailauth/VDMARCReportDay.h"

#include <gtest/gtest.h>

#include "core/VFiles.h"
#include "mailauth/VDMARCReportStore.h"
#include "tests/support/VTempBase.h"

namespace {

VDMARCEvaluation Evaluation(std::string domain, std::string ip, std::string spfResult = "pass") {
  VDMARCEvaluation evaluation;
  evaluation.policy = {domain, "r", "r", "reject", "", 100, ""};
  evaluation.reportURIs = "mailto:dmarc@" + domain;
  VDMARCReportRow& row = evaluation.row;
  row.sourceIP = std::move(ip);
  row.count = 99;  // ignored: one message
  row.spfAligned = spfResult == "pass" ? "pass" : "fail";
  row.headerFrom = domain;
  row.envelopeFrom = domain;
  row.dkim = {{domain, "sel", "pass"}};
  row.spf = {{domain, "mfrom", std::move(spfResult)}};
  return evaluation;
}

TEST(VDMARCReportDayTest, MessagesOfTheSameKeyShareARow) {
  VDMARCReportDay day("2026-12-13");
  ASSERT_TRUE(day.add(Evaluation("b.example", "192.0.2.1")));
  ASSERT_TRUE(day.add(Evaluation("b.example", "192.0.2.1")));
  ASSERT_TRUE(day.add(Evaluation("b.example", "192.0.2.2")));
  ASSERT_TRUE(day.add(Evaluation("b.example", "192.0.2.1", "fail")));
  VDMARCEvaluation otherSelector = Evaluation("b.example", "192.0.2.1");
  otherSelector.row.dkim[0].selectorOrScope = "sel2";
  ASSERT_TRUE(day.add(otherSelector));
  VDMARCEvaluation changed = Evaluation("c.example", "192.0.2.1");
  ASSERT_TRUE(day.add(changed));
  changed.policy.p = "none";   // the record changed during the day: the later one stands
  changed.reportURIs.clear();  // ... but the addresses last seen stay
  ASSERT_TRUE(day.add(changed));
  VDMARCEvaluation nowhere = Evaluation("", "192.0.2.1");
  EXPECT_FALSE(day.add(nowhere));

  ASSERT_EQ(day.domains().size(), 2u);
  const VDMARCDomainCounts& b = day.domains().at("b.example");
  ASSERT_EQ(b.rows.size(), 4u);
  EXPECT_EQ(b.rows[0].count, 2u);
  EXPECT_EQ(b.rows[1].count, 1u);
  EXPECT_EQ(b.rows[2].spf[0].result, "fail");
  EXPECT_EQ(b.rows[3].dkim[0].selectorOrScope, "sel2");
  const VDMARCDomainCounts& c = day.domains().at("c.example");
  EXPECT_EQ(c.rows.front().count, 2u);
  EXPECT_EQ(c.policy.p, "none");
  EXPECT_EQ(c.reportURIs, "mailto:dmarc@c.example");
}

TEST(VDMARCReportDayTest, BoundsKeepTheDayFiniteAndSayWhatWasLeftOut) {
  VDMARCReportDay day("2026-12-13");
  for (std::size_t i = 0; i < VDMARCReportDay::kRowsMax + 5; ++i) {
    ASSERT_TRUE(day.add(Evaluation(
        "b.example", "10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256))));
  }
  ASSERT_TRUE(day.add(Evaluation("b.example", "10.0.0.0")));  // a known row still counts
  const VDMARCDomainCounts& b = day.domains().at("b.example");
  EXPECT_EQ(b.rows.size(), VDMARCReportDay::kRowsMax);
  EXPECT_EQ(b.rows.front().count, 2u);
  EXPECT_EQ(b.omitted, 5u);
  const std::optional<VDMARCAggregateReport> report =
      day.report("b.example", {"mx.example.net", "r@example.net", "id", 1, 2});
  ASSERT_TRUE(report);
  EXPECT_EQ(report->errors,
            std::vector<std::string>{"5 messages are not itemised: too many distinct rows"});
  EXPECT_FALSE(day.report("c.example", {}));

  VDMARCEvaluation long_names = Evaluation(std::string(400, 'd') + ".example", "192.0.2.1");
  long_names.row.dkim.assign(20, {"x.example", "s", "pass"});
  ASSERT_TRUE(day.add(long_names));
  const auto& kept = day.domains().at(std::string(VDMARCReportDay::kTextMax, 'd'));
  EXPECT_EQ(kept.rows.front().dkim.size(), VDMARCReportDay::kAuthResultsMax);
  EXPECT_EQ(kept.rows.front().headerFrom.size(), VDMARCReportDay::kTextMax);

  VDMARCReportDay many("2026-12-13");
  for (std::size_t i = 0; i < VDMARCReportDay::kDomainsMax; ++i) {
    ASSERT_TRUE(many.add(Evaluation("d" + std::to_string(i) + ".example", "192.0.2.1")));
  }
  EXPECT_FALSE(many.add(Evaluation("one-more.example", "192.0.2.1")));
  EXPECT_TRUE(many.add(Evaluation("d0.example", "192.0.2.1")));
}

TEST(VDMARCReportDayTest, TheDayFileReadsBackAsTheSameCounts) {
  VDMARCReportDay day("2026-12-13");
  ASSERT_TRUE(day.add(Evaluation("b.example", "192.0.2.1")));
  ASSERT_TRUE(day.add(Evaluation("b.example", "192.0.2.1")));
  VDMARCEvaluation refused = Evaluation("c.example", "2001:db8::7", "fail");
  refused.row.disposition = "reject";
  refused.row.reasons = {"local_policy"};
  refused.row.envelopeTo = "example.net";
  refused.policy.sp = "quarantine";
  refused.policy.pct = 30;
  ASSERT_TRUE(day.add(refused));
  day.setSince(1765620000);

  VResult<VDMARCReportDay> read = VDMARCReportDay::FromFileText("2026-12-13", day.fileText());
  ASSERT_TRUE(read.ok()) << read.status().text();
  EXPECT_EQ(read.value().since(), 1765620000);
  ASSERT_EQ(read.value().domains().size(), 2u);
  for (const auto& [name, counts] : day.domains()) {
    const VDMARCDomainCounts& back = read.value().domains().at(name);
    EXPECT_EQ(back.policy, counts.policy) << name;
    EXPECT_EQ(back.reportURIs, counts.reportURIs) << name;
    EXPECT_EQ(back.rows, counts.rows) << name;
  }
  read.value().merge(day);
  EXPECT_EQ(read.value().domains().at("b.example").rows.front().count, 4u);

  const char* damaged[] = {
      "",
      "{",
      "[]",
      "{\"day\": \"2026-12-14\", \"domains\": {}}",
      "{\"day\": \"2026-12-13\"}",
      "{\"day\": \"2026-12-13\", \"domains\": {\"b.example\": {\"omitted\": 0}}}",
      "{\"day\": \"2026-12-13\", \"domains\": {\"b.example\": {\"policy_published\": {}, "
      "\"omitted\": 0, \"records\": [{\"count\": -1}]}}}",
  };
  for (const char* text : damaged) {
    EXPECT_FALSE(VDMARCReportDay::FromFileText("2026-12-13", text).ok()) << text;
  }
}

TEST(VDMARCReportDayTest, TheStoreFlushesEachDayIntoItsFile) {
  constexpr std::int64_t kDay1 = 1765584000;  // 2025-12-13T00:00:00Z
  VTempBase base;
  VDMARCReportStore store(base.file("DMARCReports"));
  store.add(Evaluation("b.example", "192.0.2.1"), kDay1 + 5);
  store.add(Evaluation("b.example", "192.0.2.1"), kDay1 + 86400);
  ASSERT_TRUE(store.flush().ok());
  store.add(Evaluation("b.example", "192.0.2.1"), kDay1 + 7);
  ASSERT_TRUE(store.flush().ok());
  EXPECT_EQ(store.daysOnFile(), (std::vector<std::string>{"2025-12-13", "2025-12-14"}));
  VResult<VDMARCReportDay> first = store.readDay("2025-12-13");
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first.value().domains().at("b.example").rows.front().count, 2u);

  // A damaged file is kept aside; the new counts start a fresh one.
  ASSERT_TRUE(WriteFileAtomically(base.file("DMARCReports/2025-12-14.json"), "{").ok());
  store.add(Evaluation("b.example", "192.0.2.1"), kDay1 + 86401);
  ASSERT_TRUE(store.flush().ok());
  EXPECT_TRUE(FileExists(base.file("DMARCReports/2025-12-14.json.bad")));
  VResult<VDMARCReportDay> second = store.readDay("2025-12-14");
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second.value().domains().at("b.example").rows.front().count, 1u);
}

}  // namespace
