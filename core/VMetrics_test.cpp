#include "core/VMetrics.h"

#include <string>

#include <gtest/gtest.h>

namespace {

// The number after `sample` (a whole line up to its value) in the page.
long long Value(const std::string& page, const std::string& sample) {
  const std::size_t at = page.find("\n" + sample + " ");
  if (at == std::string::npos) {
    ADD_FAILURE() << "no sample " << sample;
    return -1;
  }
  return std::stoll(page.substr(at + sample.size() + 2));
}

TEST(VMetricsTest, RefusalsAreCountedUnderTheReasonOfTheirReplyCode) {
  struct Case {
    int code;
    const char* reason;
  } const cases[] = {{571, "relay_denied"},
                     {581, "blacklisted"},
                     {591, "blacklisted"},
                     {592, "blacklisted"},
                     {550, "unknown_recipient"},
                     {551, "unknown_recipient"},
                     {552, "too_large"},
                     {471, "dns"},
                     {572, "dns"},
                     {573, "other"},
                     {554, "other"}};
  for (const Case& c : cases) {
    const std::string sample =
        std::string("zelmora_smtp_refused_total{reason=\"") + c.reason + "\"}";
    const long long before = Value(VMetrics::Exposition({}), sample);
    VMetrics::CountRefusedCode(c.code);
    EXPECT_EQ(Value(VMetrics::Exposition({}), sample), before + 1) << c.code;
  }
}

TEST(VMetricsTest, FailuresAreCountedUnderTheirModuleAndGaugesShown) {
  const std::string smtp = "zelmora_recipients_failed_total{module=\"SMTP\"}";
  const std::string other = "zelmora_recipients_failed_total{module=\"SYSTEM\"}";
  const std::string page = VMetrics::Exposition({});
  VMetrics::CountAddress(VAddressOutcome::kFailed, "SMTP");
  VMetrics::CountAddress(VAddressOutcome::kFailed, "UNKNOWN");
  VMetrics::CountAddress(VAddressOutcome::kRelayed, "SMTP");
  VMetrics::Gauges gauges;
  gauges.queueLength = 7;
  gauges.oldestAgeSeconds = 90;
  gauges.openSessions[static_cast<int>(VMetricProtocol::kIMAP)] = 3;
  const std::string after = VMetrics::Exposition(gauges);
  EXPECT_EQ(Value(after, smtp), Value(page, smtp) + 1);
  EXPECT_EQ(Value(after, other), Value(page, other) + 1);
  EXPECT_EQ(Value(after, "zelmora_recipients_relayed_total"),
            Value(page, "zelmora_recipients_relayed_total") + 1);
  EXPECT_EQ(Value(after, "zelmora_queue_messages"), 7);
  EXPECT_EQ(Value(after, "zelmora_queue_oldest_age_seconds"), 90);
  EXPECT_EQ(Value(after, "zelmora_open_sessions{protocol=\"imap\"}"), 3);
  // Every family is typed before its samples, and the page ends with a line end.
  EXPECT_EQ(after.back(), '\n');
  EXPECT_LT(after.find("# TYPE zelmora_queue_messages gauge"),
            after.find("\nzelmora_queue_messages "));
}

}  // namespace
