// The cache of SPF verdicts: what it keeps a verdict for, for how long, and which goes first
// when it is full. Time comes from the test's clock.

#include "mailauth/VSPFVerdictCache.h"

#include <chrono>
#include <string>

#include <gtest/gtest.h>

namespace {

VSPFCheck::Verdict Result(VSPFResult result, bool dependsOnLocalPart = false) {
  VSPFCheck::Verdict verdict;
  verdict.result = result;
  verdict.reason = VSPFCheck::ResultName(result);
  verdict.dependsOnLocalPart = dependsOnLocalPart;
  return verdict;
}

struct TestClock {
  std::chrono::steady_clock::time_point now;
  VSPFCheck::Clock function() {
    return [this] { return now; };
  }
};

std::string Found(VSPFVerdictCache& cache, const char* ip, const char* helo, const char* mailFrom) {
  std::optional<VSPFCheck::Verdict> verdict = cache.find(ip, helo, mailFrom);
  return verdict ? verdict->reason : "-";
}

// A verdict holds for its client, domain (in any letter case) and HELO name; for its own
// local-part only when the record used it; "<>" checks the HELO name as postmaster@HELO.
TEST(VSPFVerdictCacheTest, AVerdictHoldsForWhatItWasMadeOf) {
  TestClock clock;
  VSPFVerdictCache cache(16, std::chrono::seconds(300), clock.function());
  cache.store("192.0.2.1", "mx.example.org", "ann@example.com", Result(VSPFResult::kPass));
  cache.store("192.0.2.1", "mx.example.org", "ann@by-user.example",
              Result(VSPFResult::kFail, true));
  cache.store("192.0.2.1", "helo.example.org", "", Result(VSPFResult::kSoftFail));
  struct Case {
    const char* ip;
    const char* helo;
    const char* mailFrom;
    const char* found;
  };
  const Case cases[] = {
      {"192.0.2.1", "mx.example.org", "ann@example.com", "pass"},
      {"192.0.2.1", "mx.example.org", "bob@EXAMPLE.com", "pass"},
      {"192.0.2.2", "mx.example.org", "ann@example.com", "-"},
      {"192.0.2.1", "other.example.org", "ann@example.com", "-"},
      {"192.0.2.1", "mx.example.org", "ann@example.net", "-"},
      {"192.0.2.1", "mx.example.org", "ann@by-user.example", "fail"},
      {"192.0.2.1", "mx.example.org", "bob@by-user.example", "-"},
      {"192.0.2.1", "helo.example.org", "", "softfail"},
      {"192.0.2.1", "helo.example.org", "postmaster@helo.example.org", "softfail"},
      {"192.0.2.1", "helo.example.org", "ann@helo.example.org", "softfail"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Found(cache, c.ip, c.helo, c.mailFrom), c.found) << c.ip << c.helo << c.mailFrom;
  }
}

// Verdicts expire after the lifetime, a temporary error sooner; storing again replaces.
TEST(VSPFVerdictCacheTest, VerdictsExpire) {
  TestClock clock;
  VSPFVerdictCache cache(16, std::chrono::seconds(300), clock.function());
  cache.store("192.0.2.1", "h.example.org", "a@pass.example", Result(VSPFResult::kPass));
  cache.store("192.0.2.1", "h.example.org", "a@temp.example", Result(VSPFResult::kTempError));
  clock.now += VSPFVerdictCache::kTempErrorLifetime;
  EXPECT_EQ(Found(cache, "192.0.2.1", "h.example.org", "a@pass.example"), "pass");
  EXPECT_EQ(Found(cache, "192.0.2.1", "h.example.org", "a@temp.example"), "-");
  cache.store("192.0.2.1", "h.example.org", "a@pass.example", Result(VSPFResult::kNeutral));
  EXPECT_EQ(Found(cache, "192.0.2.1", "h.example.org", "a@pass.example"), "neutral");
  clock.now += std::chrono::seconds(299);
  EXPECT_EQ(Found(cache, "192.0.2.1", "h.example.org", "a@pass.example"), "neutral");
  clock.now += std::chrono::seconds(1);
  EXPECT_EQ(Found(cache, "192.0.2.1", "h.example.org", "a@pass.example"), "-");
  EXPECT_EQ(cache.size(), 0u);  // expired verdicts are let go of when met
}

// A full cache lets go of the verdict stored longest ago.
TEST(VSPFVerdictCacheTest, TheOldestGoesFirst) {
  VSPFVerdictCache cache(3, std::chrono::seconds(300));
  for (const char* domain : {"a@one.example", "a@two.example", "a@three.example"}) {
    cache.store("192.0.2.1", "h.example.org", domain, Result(VSPFResult::kPass));
  }
  cache.store("192.0.2.1", "h.example.org", "a@one.example", Result(VSPFResult::kFail));
  cache.store("192.0.2.1", "h.example.org", "a@four.example", Result(VSPFResult::kPass));
  EXPECT_EQ(cache.size(), 3u);
  EXPECT_EQ(Found(cache, "192.0.2.1", "h.example.org", "a@two.example"), "-");
  EXPECT_EQ(Found(cache, "192.0.2.1", "h.example.org", "a@one.example"), "fail");
  EXPECT_EQ(Found(cache, "192.0.2.1", "h.example.org", "a@three.example"), "pass");
  EXPECT_EQ(Found(cache, "192.0.2.1", "h.example.org", "a@four.example"), "pass");
}

}  // namespace
