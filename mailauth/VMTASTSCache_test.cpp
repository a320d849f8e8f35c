// The MTA-STS policy cache: its file read back after a restart, damaged files, the bound on
// domains, and when a policy is fetched again (id changed, expired) or kept (same id, policy
// host down, bad new policy).

#include "mailauth/VMTASTSCache.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mailauth/VMTASTSFetch.h"

namespace {

// Builds a policy text with CRLF line ends and exactly one mx line. The fetch test therefore reads
// the pattern in force from mxPatterns.front().
std::string Policy(std::string_view mode, std::string_view mx, int maxAge) {
  return "version: STSv1\r\nmode: " + std::string(mode) + "\r\nmx: " + std::string(mx) +
         "\r\nmax_age: " + std::to_string(maxAge) + "\r\n";
}

// A text that fails to parse is recorded as a non-fatal test failure. The entry then carries a
// default-constructed policy, so the calling test still runs to its end.
VMTASTSCachedPolicy Entry(std::string domain, std::string id, std::int64_t fetched,
                          std::string_view text) {
  VResult<VMTASTSPolicyInfo> policy = ParseMTASTSPolicy(text);
  EXPECT_TRUE(policy.ok());
  return {std::move(domain), std::move(id), fetched,
          policy.ok() ? policy.value() : VMTASTSPolicyInfo{}};
}

class TempDirectory {
 public:
  TempDirectory() {
    // mkdtemp rewrites the XXXXXX in place in pattern's buffer, so on success pattern holds the
    // created directory's path; on failure path_ stays empty.
    std::string pattern = (std::filesystem::temp_directory_path() / "mtasts-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
  }
  // Removes the directory together with every file the cache wrote into it.
  ~TempDirectory() { std::filesystem::remove_all(path_); }
  std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

// Three stores, where the first and third domains differ only in letter case. The reread cache
// holds two entries, and "EXAMPLE.com" finds id3. So lookups ignore case, and the later store
// (fetched at 3000) replaced the earlier one (fetched at 1000).
TEST(VMTASTSCache, FileRoundTripAcrossARestart) {
  TempDirectory folder;
  const std::string path = folder.file(VMTASTSCache::tFileName);
  {
    // The inner scope destroys this cache before the second one opens the same file, so the reread
    // sees only what this cache left on disk.
    VMTASTSCache cache;
    ASSERT_TRUE(cache.open(path).ok());
    cache.store(Entry("Example.COM", "id1", 1000, Policy("enforce", "*.example.com", 86400)));
    cache.store(Entry("example.net", "id2", 2000, Policy("testing", "mx.example.net", 600)));
    cache.store(Entry("example.com", "id3", 3000, Policy("none", "mx.example.com", 86400)));
  }
  VMTASTSCache reread;
  std::vector<std::string> problems;
  ASSERT_TRUE(reread.open(path, &problems).ok());
  // gtest evaluates the streamed message only when the check fails, so front() is reached only
  // when problems is not empty.
  EXPECT_TRUE(problems.empty()) << problems.front();
  EXPECT_EQ(reread.size(), 2u);
  const std::optional<VMTASTSCachedPolicy> com = reread.find("EXAMPLE.com", 3001);
  ASSERT_TRUE(com);
  EXPECT_EQ(com->id, "id3") << "the newer policy replaced the older";
  EXPECT_EQ(com->policy.mode, VMTASTSPolicyMode::kNone);
  // example.net was fetched at 2000 with max_age 600, so it expires at 2600. It is found at 2599.
  const std::optional<VMTASTSCachedPolicy> net = reread.find("example.net", 2599);
  ASSERT_TRUE(net);
  EXPECT_EQ(net->fetchTime, 2000);
  EXPECT_TRUE(net->policy.allowsMX("mx.example.net"));
  // Missing at exactly 2600: a policy is in force only while now < fetch time + max_age.
  EXPECT_FALSE(reread.find("example.net", 2600)) << "expired at fetch time + max_age";
  // No temporary ".tmp" file may be left beside the cache file once the writing cache is gone.
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
}

TEST(VMTASTSCache, DamagedEntriesAreSkippedOthersKept) {
  const std::string good = VMTASTSCache::FormatFile(
      {Entry("good.example", "g1", 10, Policy("enforce", "mx.good.example", 100))});
  // Four damaged pieces follow the good entry: one without fetched and max_age, one whose policy
  // has version STSv9, a line outside any entry, and a final entry without its "end" line.
  const std::string text = good +
                           "policy nofetch.example id=x\n  version: STSv1\nend\n"
                           "policy bad.example id=b fetched=5 max_age=1\n  version: STSv9\nend\n"
                           "stray line\n"
                           "policy cut.example id=c fetched=5 max_age=1\n  version: STSv1\n";
  std::vector<std::string> problems;
  const std::vector<VMTASTSCachedPolicy> entries = VMTASTSCache::ParseFile(text, &problems);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries.front().domain, "good.example");
  // Each damaged piece adds one problem, and the good entry before them is still returned.
  EXPECT_EQ(problems.size(), 4u);
}

// The capacity is 2, and entries are stored out of fetch order. a.example is stored second but
// fetched earliest (100). When c.example arrives, a.example is dropped rather than b.example,
// which was stored first.
TEST(VMTASTSCache, FullCacheDropsTheOldestFetch) {
  VMTASTSCache cache(2);
  cache.store(Entry("b.example", "1", 200, Policy("enforce", "mx.b.example", 9999)));
  cache.store(Entry("a.example", "1", 100, Policy("enforce", "mx.a.example", 9999)));
  cache.store(Entry("c.example", "1", 300, Policy("enforce", "mx.c.example", 9999)));
  EXPECT_EQ(cache.size(), 2u);
  // With max_age 9999 nothing has expired at 300, so a.example's absence comes from eviction
  // alone.
  EXPECT_FALSE(cache.find("a.example", 300));
  EXPECT_TRUE(cache.find("b.example", 300));
  EXPECT_TRUE(cache.find("c.example", 300));
}

// A fake world for the lookup: the TXT records, the policy host's answer, and a count of
// fetches.
struct FakeWorld {
  // By default the domain has no TXT records and the policy host is down.
  VResult<std::vector<std::string>> records = std::vector<std::string>{};
  VResult<std::string> policy = VStatus::Error("policy host down");
  VTLSResultType failureType = VTLSResultType::kSTSPolicyFetchError;
  int fetches = 0;

  // Both callbacks read the world's fields through the captured this at call time. A test can
  // therefore change records and policy between calls, but the FakeWorld must outlive the fetcher.
  VMTASTSFetch fetcher() {
    return VMTASTSFetch([this](std::string_view) { return records; },
                        [this](std::string_view, VMTASTSFetchFailure& failure) {
                          // Every attempt is counted, whether it succeeds or fails, so the steps
                          // can check when the cache spared a fetch.
                          ++fetches;
                          if (!policy.ok()) {
                            // Like FetchPolicyText, the fetch fills failure only when it brings no
                            // text.
                            failure = {failureType, policy.status().text()};
                          }
                          return policy;
                        });
  }
};

TEST(VMTASTSFetch, FetchesWhenTheIdChangesOrThePolicyExpires) {
  FakeWorld world;
  VMTASTSCache cache;
  const std::string first = Policy("enforce", "mx1.example.com", 1000);
  const std::string second = Policy("enforce", "mx2.example.com", 1000);
  struct Step {
    const char* what;
    std::vector<std::string> records;
    VResult<std::string> policy;
    std::int64_t now;
    int fetchesAfter;
    const char* mxInForce;  // "" when no policy applies
  };
  // The steps run in order against one cache, and each depends on what earlier ones stored. For
  // example, mx2 was fetched at 40 with max_age 1000, so at 1040 it has expired and id=two is
  // fetched again. At 3000 the mx1 policy fetched at 1040 has also expired, so a failed fetch
  // leaves no policy.
  const Step steps[] = {
      {"no record, nothing cached", {}, first, 0, 0, ""},
      {"first record: fetched", {"v=STSv1; id=one"}, first, 10, 1, "mx1.example.com"},
      {"same id: cached", {"v=STSv1; id=one"}, second, 20, 1, "mx1.example.com"},
      {"record gone: cached until expiry", {}, second, 30, 1, "mx1.example.com"},
      {"new id: fetched again", {"v=STSv1; id=two"}, second, 40, 2, "mx2.example.com"},
      {"new id, host down: cached kept",
       {"v=STSv1; id=three"},
       VStatus::Error("down"),
       50,
       3,
       "mx2.example.com"},
      {"new id, policy malformed: cached kept",
       {"v=STSv1; id=three"},
       std::string("version: STSv1\nmode: bogus\n"),
       60,
       4,
       "mx2.example.com"},
      {"two records: as if none, cached kept",
       {"v=STSv1; id=four", "v=STSv1; id=five"},
       first,
       70,
       4,
       "mx2.example.com"},
      {"expired, same id: fetched again", {"v=STSv1; id=two"}, first, 1040, 5, "mx1.example.com"},
      {"expired, host down: no policy", {"v=STSv1; id=six"}, VStatus::Error("down"), 3000, 6, ""},
  };
  for (const Step& step : steps) {
    world.records = step.records;
    world.policy = step.policy;
    // A new fetcher per step is enough, since all state lives in world and cache.
    const VMTASTSOutcome outcome = world.fetcher().policyFor("example.com", step.now, cache);
    EXPECT_EQ(world.fetches, step.fetchesAfter) << step.what;
    const std::string mx =
        outcome.policy ? outcome.policy->policy.mxPatterns.front() : std::string();
    EXPECT_EQ(mx, step.mxInForce) << step.what;
  }
}

// At first nothing is cached, so a failed fetch is reported with the world's failure type.
TEST(VMTASTSFetch, FailureIsReportedOnlyWhenNoPolicyIsInForce) {
  FakeWorld world;
  VMTASTSCache cache;
  world.records = std::vector<std::string>{"v=STSv1; id=a"};
  world.failureType = VTLSResultType::kSTSWebPKIInvalid;
  VMTASTSOutcome outcome = world.fetcher().policyFor("example.org", 100, cache);
  ASSERT_TRUE(outcome.failure);
  EXPECT_EQ(outcome.failure->type, VTLSResultType::kSTSWebPKIInvalid);
  EXPECT_FALSE(outcome.policy);

  // The id is unchanged, but nothing is cached, so this text is fetched. Its parse fails for want
  // of an mx line, and policyFor reports kSTSPolicyInvalid whatever failureType says.
  world.policy = std::string("version: STSv1\nmode: enforce\nmax_age: 10\n");  // no mx
  outcome = world.fetcher().policyFor("example.org", 100, cache);
  ASSERT_TRUE(outcome.failure);
  EXPECT_EQ(outcome.failure->type, VTLSResultType::kSTSPolicyInvalid);

  // The policy fetched at 100 with max_age 10 stays in force until 110.
  world.policy = Policy("testing", "mx.example.org", 10);
  outcome = world.fetcher().policyFor("example.org", 100, cache);
  EXPECT_FALSE(outcome.failure);
  EXPECT_TRUE(outcome.fetched);

  world.records = std::vector<std::string>{"v=STSv1; id=b"};
  world.policy = VStatus::Error("down");
  // At 105 the new id triggers a fetch that fails, but the policy from 100 is still in force, so
  // no failure is reported.
  outcome = world.fetcher().policyFor("example.org", 105, cache);
  EXPECT_FALSE(outcome.failure) << "the cached policy is in force";
  EXPECT_TRUE(outcome.policy);
}

}  // namespace
