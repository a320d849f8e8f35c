#include "net/VDMARC.h"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using P = VDMARCPolicy;
using S = VDMARCStatus;

// A zone of TXT answers: a name not in it does not exist; an answer of the error kind is a
// failure. Records the names asked, in order.
struct VFakeZone {
  std::map<std::string, std::vector<std::string>> records;
  std::vector<std::string> failing;  // names whose lookup times out
  mutable std::vector<std::string> asked;

  VDMARC::TXTLookup lookup() const {
    return [this](std::string_view name) -> VResult<std::vector<std::string>> {
      asked.emplace_back(name);
      for (const std::string& failed : failing) {
        if (failed == name) {
          return VStatus::Error("DNS transaction timeout");
        }
      }
      const auto found = records.find(std::string(name));
      if (found == records.end()) {
        return VStatus::Error("host name is unknown");
      }
      return found->second;
    };
  }
};

int NeverAsked() {
  ADD_FAILURE() << "the percent source was asked";
  return 0;
}

struct VCheckCase {
  const char* what;
  VDMARCIdentifiers identifiers;
  VFakeZone zone;
  S status;
  P requested;
  P applied;
  const char* recordDomain;
  std::vector<std::string> asked;
};

const std::map<std::string, std::vector<std::string>> kZone = {
    {"_dmarc.example.com", {"v=spf1 -all", "v=DMARC1; p=reject; rua=mailto:d@example.com"}},
    {"_dmarc.strict.example", {"v=DMARC1; p=quarantine; adkim=s; aspf=s"}},
    {"_dmarc.example.co.uk", {"v=DMARC1; p=reject; sp=quarantine"}},
    {"_dmarc.own.example.co.uk", {"v=DMARC1; p=none"}},
    {"_dmarc.nosp.example", {"v=DMARC1; p=quarantine"}},
    {"_dmarc.alice.github.io", {"v=DMARC1; p=reject"}},
    {"_dmarc.xn--mller-kva.de", {"v=DMARC1; p=reject"}},
    {"_dmarc.rua-only.example", {"v=DMARC1; rua=mailto:r@rua-only.example"}},
    {"_dmarc.no-p.example", {"v=DMARC1; pct=50"}},
    {"_dmarc.bad.example", {"v=DMARC1; p=reject; pct=abc"}},
    {"_dmarc.two.example", {"v=DMARC1; p=reject", "v=DMARC1; p=none"}},
    {"_dmarc.other-txt.example", {"google-site-verification=x"}},
    {"_dmarc.empty.example", {}},
};

VDMARCIdentifiers Ids(std::string from, std::string spfDomain, bool spfPassed,
                      std::vector<std::string> dkim) {
  return {std::move(from), std::move(spfDomain), spfPassed, std::move(dkim)};
}

TEST(VDMARC, ResultsAndPoliciesByRecordAndAlignment) {
  const VFakeZone zone{kZone, {"_dmarc.slow.example", "_dmarc.sub.flaky.example"}, {}};
  const std::vector<VCheckCase> cases = {
      {"DKIM aligned, same name",
       Ids("example.com", "", false, {"example.com"}),
       zone,
       S::kPass,
       P::kReject,
       P::kNone,
       "example.com",
       {"_dmarc.example.com"}},
      {"nothing passed",
       Ids("example.com", "example.com", false, {}),
       zone,
       S::kFail,
       P::kReject,
       P::kReject,
       "example.com",
       {"_dmarc.example.com"}},
      {"SPF relaxed: a subdomain",
       Ids("example.com", "bounce.Example.COM", true, {}),
       zone,
       S::kPass,
       P::kReject,
       P::kNone,
       "example.com",
       {"_dmarc.example.com"}},
      {"SPF passed for another domain",
       Ids("example.com", "example.net", true, {}),
       zone,
       S::kFail,
       P::kReject,
       P::kReject,
       "example.com",
       {"_dmarc.example.com"}},
      {"DKIM passed for another domain",
       Ids("example.com", "", false, {"example.net", "com"}),
       zone,
       S::kFail,
       P::kReject,
       P::kReject,
       "example.com",
       {"_dmarc.example.com"}},
      {"DKIM relaxed: the From domain is a subdomain",
       Ids("mail.example.com", "", false, {"other.example.com"}),
       zone,
       S::kPass,
       P::kReject,
       P::kNone,
       "example.com",
       {"_dmarc.mail.example.com", "_dmarc.example.com"}},
      {"strict SPF: a subdomain is not aligned",
       Ids("strict.example", "mail.strict.example", true, {}),
       zone,
       S::kFail,
       P::kQuarantine,
       P::kQuarantine,
       "strict.example",
       {"_dmarc.strict.example"}},
      {"strict DKIM: a subdomain is not aligned",
       Ids("strict.example", "", false, {"mail.strict.example"}),
       zone,
       S::kFail,
       P::kQuarantine,
       P::kQuarantine,
       "strict.example",
       {"_dmarc.strict.example"}},
      {"strict: the same name in other case",
       Ids("Strict.Example", "", false, {"STRICT.example."}),
       zone,
       S::kPass,
       P::kQuarantine,
       P::kNone,
       "strict.example",
       {"_dmarc.strict.example"}},
      {"strict SPF passes, DKIM fails",
       Ids("strict.example", "strict.example", true, {"x.test"}),
       zone,
       S::kPass,
       P::kQuarantine,
       P::kNone,
       "strict.example",
       {"_dmarc.strict.example"}},
      {"co.uk: sp for a subdomain",
       Ids("news.example.co.uk", "", false, {"other.co.uk"}),
       zone,
       S::kFail,
       P::kQuarantine,
       P::kQuarantine,
       "example.co.uk",
       {"_dmarc.news.example.co.uk", "_dmarc.example.co.uk"}},
      {"co.uk: p for the organizational domain itself",
       Ids("example.co.uk", "", false, {}),
       zone,
       S::kFail,
       P::kReject,
       P::kReject,
       "example.co.uk",
       {"_dmarc.example.co.uk"}},
      {"co.uk: relaxed alignment within the organizational domain",
       Ids("news.example.co.uk", "example.co.uk", true, {}),
       zone,
       S::kPass,
       P::kQuarantine,
       P::kNone,
       "example.co.uk",
       {"_dmarc.news.example.co.uk", "_dmarc.example.co.uk"}},
      {"a subdomain's own record wins over the organizational one",
       Ids("own.example.co.uk", "", false, {}),
       zone,
       S::kFail,
       P::kNone,
       P::kNone,
       "own.example.co.uk",
       {"_dmarc.own.example.co.uk"}},
      {"no sp: p for subdomains",
       Ids("a.b.nosp.example", "", false, {}),
       zone,
       S::kFail,
       P::kQuarantine,
       P::kQuarantine,
       "nosp.example",
       {"_dmarc.a.b.nosp.example", "_dmarc.nosp.example"}},
      {"private suffix: two users of github.io are not aligned",
       Ids("www.alice.github.io", "bob.github.io", true, {"bob.github.io"}),
       zone,
       S::kFail,
       P::kReject,
       P::kReject,
       "alice.github.io",
       {"_dmarc.www.alice.github.io", "_dmarc.alice.github.io"}},
      {"IDN in A-labels, upper case",
       Ids("News.XN--MLLER-KVA.DE", "", false, {}),
       zone,
       S::kFail,
       P::kReject,
       P::kReject,
       "xn--mller-kva.de",
       {"_dmarc.news.xn--mller-kva.de", "_dmarc.xn--mller-kva.de"}},
      {"no p, valid rua: read as p=none",
       Ids("rua-only.example", "", false, {}),
       zone,
       S::kFail,
       P::kNone,
       P::kNone,
       "rua-only.example",
       {"_dmarc.rua-only.example"}},
      {"no p, no rua: no valid record",
       Ids("no-p.example", "", false, {}),
       zone,
       S::kPermError,
       P::kNone,
       P::kNone,
       "",
       {"_dmarc.no-p.example"}},
      {"bad syntax",
       Ids("bad.example", "", false, {"bad.example"}),
       zone,
       S::kPermError,
       P::kNone,
       P::kNone,
       "",
       {"_dmarc.bad.example"}},
      {"two records: no policy",
       Ids("two.example", "", false, {}),
       zone,
       S::kPermError,
       P::kNone,
       P::kNone,
       "",
       {"_dmarc.two.example"}},
      {"two records do not make the search go on",
       Ids("x.two.example", "", false, {}),
       zone,
       S::kPermError,
       P::kNone,
       P::kNone,
       "",
       {"_dmarc.x.two.example", "_dmarc.two.example"}},
      {"only other TXT records: none",
       Ids("other-txt.example", "", false, {}),
       zone,
       S::kNone,
       P::kNone,
       P::kNone,
       "",
       {"_dmarc.other-txt.example"}},
      {"a name with no TXT record: none",
       Ids("a.empty.example", "", false, {}),
       zone,
       S::kNone,
       P::kNone,
       P::kNone,
       "",
       {"_dmarc.a.empty.example", "_dmarc.empty.example"}},
      {"no record anywhere",
       Ids("mail.nowhere.example", "", true, {"nowhere.example"}),
       zone,
       S::kNone,
       P::kNone,
       P::kNone,
       "",
       {"_dmarc.mail.nowhere.example", "_dmarc.nowhere.example"}},
      {"the From domain's lookup fails: temperror, no fallback",
       Ids("slow.example", "", false, {}),
       zone,
       S::kTempError,
       P::kNone,
       P::kNone,
       "",
       {"_dmarc.slow.example"}},
      {"the organizational domain's lookup fails",
       Ids("a.slow.example", "", false, {}),
       zone,
       S::kTempError,
       P::kNone,
       P::kNone,
       "",
       {"_dmarc.a.slow.example", "_dmarc.slow.example"}},
      {"a failure at the From domain hides the organizational record",
       Ids("sub.flaky.example", "", false, {}),
       VFakeZone{
           {{"_dmarc.flaky.example", {"v=DMARC1; p=reject"}}}, {"_dmarc.sub.flaky.example"}, {}},
       S::kTempError,
       P::kNone,
       P::kNone,
       "",
       {"_dmarc.sub.flaky.example"}},
      {"no From domain",
       Ids("", "example.com", true, {}),
       zone,
       S::kNone,
       P::kNone,
       P::kNone,
       "",
       {}},
  };
  for (const VCheckCase& c : cases) {
    c.zone.asked.clear();
    const VDMARCResult r = VDMARC::check(c.identifiers, c.zone.lookup(), NeverAsked);
    EXPECT_EQ(DMARCStatusName(r.status), std::string(DMARCStatusName(c.status))) << c.what;
    EXPECT_EQ(r.requestedPolicy, c.requested) << c.what;
    EXPECT_EQ(r.appliedPolicy, c.applied) << c.what;
    EXPECT_EQ(r.recordDomain, c.recordDomain) << c.what;
    EXPECT_EQ(c.zone.asked, c.asked) << c.what;
    EXPECT_EQ(r.reason.empty(), r.status == S::kPass) << c.what << ": " << r.reason;
  }
}

struct VSampleCase {
  const char* record;
  int drawn;  // what the percent source gives; -1: it must not be asked
  P applied;
};

TEST(VDMARC, PercentSamplingAppliesTheNextMilderPolicyOutsideTheSample) {
  const VSampleCase cases[] = {
      {"v=DMARC1; p=reject; pct=30", 29, P::kReject},
      {"v=DMARC1; p=reject; pct=30", 30, P::kQuarantine},
      {"v=DMARC1; p=reject; pct=30", 99, P::kQuarantine},
      {"v=DMARC1; p=quarantine; pct=30", 0, P::kQuarantine},
      {"v=DMARC1; p=quarantine; pct=30", 30, P::kNone},
      {"v=DMARC1; p=reject; pct=0", 0, P::kQuarantine},
      {"v=DMARC1; p=reject; pct=100", -1, P::kReject},
      {"v=DMARC1; p=reject", -1, P::kReject},
      {"v=DMARC1; p=none; pct=10", -1, P::kNone},
  };
  for (const VSampleCase& c : cases) {
    const VFakeZone zone{{{"_dmarc.example.com", {c.record}}}, {}, {}};
    int asked = 0;
    const VDMARCResult r = VDMARC::check(Ids("example.com", "", false, {}), zone.lookup(), [&] {
      ++asked;
      return c.drawn;
    });
    EXPECT_EQ(r.status, S::kFail) << c.record;
    EXPECT_EQ(r.appliedPolicy, c.applied) << c.record << " drawn " << c.drawn;
    EXPECT_EQ(asked, c.drawn < 0 ? 0 : 1) << c.record << " drawn " << c.drawn;
  }
  // A message that passes is never sampled.
  const VFakeZone zone{{{"_dmarc.example.com", {"v=DMARC1; p=reject; pct=50"}}}, {}, {}};
  EXPECT_EQ(VDMARC::check(Ids("example.com", "", false, {"example.com"}), zone.lookup(), NeverAsked)
                .status,
            S::kPass);
}

TEST(VDMARC, TheServersPercentSourceCoversItsRange) {
  int below50 = 0;
  for (int i = 0; i < 2000; ++i) {
    const int drawn = VDMARC::RandomPercent();
    ASSERT_GE(drawn, 0);
    ASSERT_LE(drawn, 99);
    below50 += drawn < 50;
  }
  EXPECT_GT(below50, 800);
  EXPECT_LT(below50, 1200);
}

}  // namespace
