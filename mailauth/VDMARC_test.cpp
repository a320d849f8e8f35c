#include "mailauth/VDMARC.h"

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

// One message: the identifiers (DKIM domains separated by blanks) and the outcome as
// "<result> <requested policy> <applied policy> <record domain or ->", with the names asked.
struct VCheckCase {
  const char* what;
  std::string from;
  const char* spfDomain;
  bool spfPassed;
  const char* dkimDomains;
  const char* outcome;
  const char* asked;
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
    {"_dmarc.flaky.example", {"v=DMARC1; p=reject"}},
};

std::vector<std::string> Words(std::string_view text) {
  std::vector<std::string> words;
  while (!text.empty()) {
    const std::size_t blank = text.find(' ');
    if (blank != 0) {
      words.emplace_back(text.substr(0, blank));
    }
    text.remove_prefix(blank == std::string_view::npos ? text.size() : blank + 1);
  }
  return words;
}

std::string Outcome(const VDMARCResult& r) {
  return std::string(DMARCStatusName(r.status)) + " " + DMARCPolicyName(r.requestedPolicy) + " " +
         DMARCPolicyName(r.appliedPolicy) + " " + (r.recordDomain.empty() ? "-" : r.recordDomain);
}

VDMARCIdentifiers Ids(std::string from, std::string spfDomain, bool spfPassed,
                      std::vector<std::string> dkim) {
  return {std::move(from), std::move(spfDomain), spfPassed, std::move(dkim)};
}

TEST(VDMARC, ResultsAndPoliciesByRecordAndAlignment) {
  const VFakeZone zone{kZone, {"_dmarc.slow.example", "_dmarc.sub.flaky.example"}, {}};
  const std::string label60(60, 'a');
  const VCheckCase cases[] = {
      {"DKIM aligned, same name", "example.com", "", false, "example.com",
       "pass reject none example.com", "_dmarc.example.com"},
      {"nothing passed", "example.com", "example.com", false, "", "fail reject reject example.com",
       "_dmarc.example.com"},
      {"SPF relaxed: a subdomain", "example.com", "bounce.Example.COM", true, "",
       "pass reject none example.com", "_dmarc.example.com"},
      {"SPF passed for another domain", "example.com", "example.net", true, "",
       "fail reject reject example.com", "_dmarc.example.com"},
      {"DKIM passed for other domains", "example.com", "", false, "example.net com",
       "fail reject reject example.com", "_dmarc.example.com"},
      {"DKIM relaxed: the From domain is a subdomain", "mail.example.com", "", false,
       "x.test other.example.com", "pass reject none example.com",
       "_dmarc.mail.example.com _dmarc.example.com"},
      {"strict SPF: a subdomain is not aligned", "strict.example", "mail.strict.example", true, "",
       "fail quarantine quarantine strict.example", "_dmarc.strict.example"},
      {"strict DKIM: a subdomain is not aligned", "strict.example", "", false,
       "mail.strict.example", "fail quarantine quarantine strict.example", "_dmarc.strict.example"},
      {"strict: the same name in other case", "Strict.Example", "", false, "STRICT.example.",
       "pass quarantine none strict.example", "_dmarc.strict.example"},
      {"strict SPF passes, DKIM fails", "strict.example", "strict.example", true, "x.test",
       "pass quarantine none strict.example", "_dmarc.strict.example"},
      {"co.uk: sp for a subdomain", "news.example.co.uk", "", false, "other.co.uk",
       "fail quarantine quarantine example.co.uk",
       "_dmarc.news.example.co.uk _dmarc.example.co.uk"},
      {"co.uk: p for the organizational domain itself", "example.co.uk", "", false, "",
       "fail reject reject example.co.uk", "_dmarc.example.co.uk"},
      {"co.uk: relaxed alignment within the organizational domain", "news.example.co.uk",
       "example.co.uk", true, "", "pass quarantine none example.co.uk",
       "_dmarc.news.example.co.uk _dmarc.example.co.uk"},
      {"a subdomain's own record wins over the organizational one", "own.example.co.uk", "", false,
       "", "fail none none own.example.co.uk", "_dmarc.own.example.co.uk"},
      {"no sp: p for subdomains", "a.b.nosp.example", "", false, "",
       "fail quarantine quarantine nosp.example", "_dmarc.a.b.nosp.example _dmarc.nosp.example"},
      {"private suffix: two users of github.io are not aligned", "www.alice.github.io",
       "bob.github.io", true, "bob.github.io", "fail reject reject alice.github.io",
       "_dmarc.www.alice.github.io _dmarc.alice.github.io"},
      {"IDN in A-labels, upper case", "News.XN--MLLER-KVA.DE", "", false, "",
       "fail reject reject xn--mller-kva.de",
       "_dmarc.news.xn--mller-kva.de _dmarc.xn--mller-kva.de"},
      {"no p, valid rua: read as p=none", "rua-only.example", "", false, "",
       "fail none none rua-only.example", "_dmarc.rua-only.example"},
      {"no p, no rua: no valid record", "no-p.example", "", false, "", "permerror none none -",
       "_dmarc.no-p.example"},
      {"bad syntax", "bad.example", "", false, "bad.example", "permerror none none -",
       "_dmarc.bad.example"},
      {"two records: no policy", "two.example", "", false, "", "permerror none none -",
       "_dmarc.two.example"},
      {"two records do not make the search go on", "x.two.example", "", false, "",
       "permerror none none -", "_dmarc.x.two.example _dmarc.two.example"},
      {"only other TXT records: none", "other-txt.example", "", false, "", "none none none -",
       "_dmarc.other-txt.example"},
      {"a name with no TXT record: none", "a.empty.example", "", false, "", "none none none -",
       "_dmarc.a.empty.example _dmarc.empty.example"},
      {"no record anywhere", "mail.nowhere.example", "", true, "nowhere.example",
       "none none none -", "_dmarc.mail.nowhere.example _dmarc.nowhere.example"},
      {"the From domain's lookup fails: no fallback", "slow.example", "", false, "",
       "temperror none none -", "_dmarc.slow.example"},
      {"the organizational domain's lookup fails", "a.slow.example", "", false, "",
       "temperror none none -", "_dmarc.a.slow.example _dmarc.slow.example"},
      {"a failure at the From domain hides the organizational record", "sub.flaky.example", "",
       false, "", "temperror none none -", "_dmarc.sub.flaky.example"},
      {"no From domain", "", "example.com", true, "", "none none none -", ""},
      {"a From domain in U-labels is not asked", "news.m\xC3\xBCller.de", "", false, "",
       "none none none -", ""},
      {"a label of 64 bytes is not asked", label60 + "aaaa.nosp.example", "", false, "",
       "fail quarantine quarantine nosp.example", "_dmarc.nosp.example"},
      {"a name of more than 253 bytes is not asked",
       label60 + "." + label60 + "." + label60 + "." + label60 + ".example.com", "", false, "",
       "fail reject reject example.com", "_dmarc.example.com"},
  };
  for (const VCheckCase& c : cases) {
    zone.asked.clear();
    const VDMARCResult r = VDMARC::check(
        Ids(c.from, c.spfDomain, c.spfPassed, Words(c.dkimDomains)), zone.lookup(), NeverAsked);
    EXPECT_EQ(Outcome(r), c.outcome) << c.what;
    EXPECT_EQ(zone.asked, Words(c.asked)) << c.what;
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
