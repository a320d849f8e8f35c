/*
 * Checks the renewal arithmetic, the RFC 3339 parser and the settings keeper. RenewalTime and
 * BackOff are checked against tables of worked numbers. ParseRFC3339 is checked on accepted and
 * rejected forms. The settings test sets the process-wide settings through SetSettings, reads them
 * back through CurrentSettings, and ends by putting empty settings in force.
 */
#include "acme/VACMERenewal.h"

#include <gtest/gtest.h>

#include "acme/VACMEClient_private.h"

namespace {

constexpr std::time_t kDay = 86400;

TEST(VACMERenewalTest, RenewalTimeFollowsLifeThresholdAndWindow) {
  VIssuedCertificate info;
  info.notBefore = 1000 * kDay;
  // A life of 90 days: a third of it is 30 days, so the default due time is 1090 - 30 = 1060.
  info.notAfter = 1090 * kDay;  // 90 days
  struct Case {
    const char* name;
    std::int32_t renewBefore;
    std::optional<VACMERenewalWindow> window;
    double point;
    std::time_t due;
  };
  // The threshold is subtracted from notAfter (1090 - 10 = 1080), and it is not clamped to
  // notBefore (1090 - 100 = 990). A window starting earlier moves the time to start + point ×
  // length: 1010 + 0.5 × 2 = 1011. A window starting later (1070) leaves 1060.
  const Case cases[] = {
      {"a third of the life", 0, std::nullopt, 0.5, 1060 * kDay},
      {"threshold", static_cast<std::int32_t>(10 * kDay), std::nullopt, 0.5, 1080 * kDay},
      {"threshold past the start", static_cast<std::int32_t>(100 * kDay), std::nullopt, 0.5,
       990 * kDay},
      {"earlier window", 0, VACMERenewalWindow{1010 * kDay, 1012 * kDay, 0}, 0.5, 1011 * kDay},
      {"window start", 0, VACMERenewalWindow{1010 * kDay, 1012 * kDay, 0}, 0.0, 1010 * kDay},
      {"later window", 0, VACMERenewalWindow{1070 * kDay, 1080 * kDay, 0}, 0.5, 1060 * kDay},
  };
  for (const Case& c : cases)
    EXPECT_EQ(VACMERenewal::RenewalTime(info, c.renewBefore, c.window, c.point), c.due) << c.name;
}

// The wait is first × 2^(failures-1), capped at 24 × first: 5 failures give 3600 × 16 = 57600, and
// 6 would give 115200, so they get the cap of 86400. With first = 2, three failures give 8, under
// the cap of 48.
TEST(VACMERenewalTest, BackOffDoublesUpToADay) {
  const std::pair<int, std::int32_t> cases[] = {{1, 3600},  {2, 7200},  {3, 14400},
                                                {5, 57600}, {6, 86400}, {40, 86400}};
  for (const auto& [failures, wait] : cases)
    EXPECT_EQ(VACMERenewal::BackOff(failures, 3600), wait) << failures;
  EXPECT_EQ(VACMERenewal::BackOff(3, 2), 8);
}

TEST(VACMERenewalTest, RFC3339Times) {
  // The offsets are subtracted: 05:30+01:30 and 23:00-05:00 both fall on 04:00Z. A lowercase t or
  // z and a fraction are accepted. A space separator, a missing zone, month 13, a bare dot and
  // trailing text are all rejected.
  const std::pair<const char*, std::optional<std::time_t>> cases[] = {
      {"2025-01-02T04:00:00Z", 1735790400},       {"2025-01-02t04:00:00.123z", 1735790400},
      {"2025-01-02T05:30:00+01:30", 1735790400},  {"2025-01-01T23:00:00-05:00", 1735790400},
      {"2025-01-02 04:00:00Z", std::nullopt},     {"2025-01-02T04:00:00", std::nullopt},
      {"2025-13-02T04:00:00Z", std::nullopt},     {"2025-01-02T04:00:00.Z", std::nullopt},
      {"2025-01-02T04:00:00Zjunk", std::nullopt}, {"", std::nullopt},
  };
  for (const auto& [text, time] : cases)
    EXPECT_EQ(ParseRFC3339(text), time) << text;
}

TEST(VACMERenewalTest, SettingsAreCheckedWhole) {
  VSettings good;
  good.addString("https://localhost:14000/dir", VACMERenewal::keyACMEDirectoryURL);
  // Mixed case, to show that the challenge is matched without regard to case.
  good.addString("TLS-ALPN-01", VACMERenewal::keyACMEChallenge);
  good.addString("rsa-2048", VACMERenewal::keyACMEKeyType);
  good.addBoolean(true, VACMERenewal::keyACMEReuseKey);
  good.addTimeDelta(2, VACMERenewal::keyACMERetryDelay);
  ASSERT_TRUE(VACMERenewal::SetSettings(good));
  VACMERenewal::Settings read = VACMERenewal::CurrentSettings();
  EXPECT_EQ(read.challenge, VACMEChallengeType::kTLSALPN01);
  EXPECT_EQ(read.keyType, VKeyType::kRSA2048);
  EXPECT_TRUE(read.reuseKey);
  EXPECT_EQ(read.retryDelay, 2);
  VSettings written;
  // Writes the settings out and reads them back, so the non-default challenge must survive the
  // table names.
  VACMERenewal::GetSettings(written);
  ASSERT_TRUE(VACMERenewal::SetSettings(written));
  EXPECT_EQ(VACMERenewal::CurrentSettings().challenge, VACMEChallengeType::kTLSALPN01);

  // Each bad set is the good one with one unacceptable value. The unchanged kRSA2048 shows that
  // nothing of a rejected set was applied.
  for (auto [key, value] : {std::pair{VACMERenewal::keyACMEChallenge, "http-02"},
                            std::pair{VACMERenewal::keyACMEKeyType, "ed25519"},
                            std::pair{VACMERenewal::keyACMEDirectoryURL, "http://ca/dir"}}) {
    VSettings bad = good;
    bad.addString(value, key);
    EXPECT_FALSE(VACMERenewal::SetSettings(bad)) << key;
    EXPECT_EQ(VACMERenewal::CurrentSettings().keyType, VKeyType::kRSA2048) << key;
  }
  // An empty dictionary is valid and gives all defaults, clearing the URL for the other tests.
  ASSERT_TRUE(VACMERenewal::SetSettings(VSettings()));
  EXPECT_TRUE(VACMERenewal::CurrentSettings().directoryURL.empty());
}

}  // namespace
