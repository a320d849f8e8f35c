#include "mailauth/VDMARCRecord.h"

#include <string>

#include <gtest/gtest.h>

namespace {

using P = VDMARCPolicy;
using A = VDMARCAlignment;

struct VRecordCase {
  std::string text;
  bool dmarc;  // IsDMARCRecord
  bool valid;  // Parse gives a record
  P policy = P::kNone;
  P subdomainPolicy = P::kNone;
  bool hasSubdomainPolicy = false;
  int percent = 100;
  A dkim = A::kRelaxed;
  A spf = A::kRelaxed;
  bool fromReportAddress = false;
  std::string rua = "";
};

TEST(VDMARCRecord, ParsesPolicyRecords) {
  const VRecordCase cases[] = {
      {"v=DMARC1; p=none", true, true},
      {"v=DMARC1;p=quarantine;sp=reject;pct=50;adkim=s;aspf=s;rua=mailto:a@example.com;"
       "ruf=mailto:f@example.com;fo=1;rf=afrf;ri=86400",
       true, true, P::kQuarantine, P::kReject, true, 50, A::kStrict, A::kStrict, false,
       "mailto:a@example.com"},
      {" V = DMARC1 ; P = Reject ; SP=None;", true, true, P::kReject, P::kNone, true},
      {"v=DMARC1;\r\n\tp=reject", true, true, P::kReject},
      {"v=DMARC1; p=reject;;  ; ", true, true, P::kReject},
      {"v=DMARC1; p=reject; future=1; x_y=a b c", true, true, P::kReject},  // unknown tags
      {"v=DMARC1; adkim=s; p=reject", true, true, P::kReject, P::kNone, false, 100, A::kStrict},
      {"v=DMARC1; p=reject; pct=0", true, true, P::kReject, P::kNone, false, 0},
      {"v=DMARC1; p=reject; pct=007", true, true, P::kReject, P::kNone, false, 7},
      {"v=DMARC1; p=reject; rua=mailto:a@example.com!10m, mailto:b@example.com", true, true,
       P::kReject, P::kNone, false, 100, A::kRelaxed, A::kRelaxed, false,
       "mailto:a@example.com!10m, mailto:b@example.com"},
      // A missing or broken "p" (or "sp") with a valid "rua" reads as "p=none" (6.6.3).
      {"v=DMARC1; rua=mailto:r@example.com", true, true, P::kNone, P::kNone, false, 100,
       A::kRelaxed, A::kRelaxed, true, "mailto:r@example.com"},
      {"v=DMARC1; p=bogus; rua=bad uri, mailto:r@example.com", true, true, P::kNone, P::kNone,
       false, 100, A::kRelaxed, A::kRelaxed, true, "bad uri, mailto:r@example.com"},
      {"v=DMARC1; p=reject; sp=bogus; rua=mailto:r@example.com", true, true, P::kNone, P::kNone,
       false, 100, A::kRelaxed, A::kRelaxed, true, "mailto:r@example.com"},
      // ... and without one, the record is not valid.
      {"v=DMARC1", true, false},
      {"v=DMARC1; p=bogus", true, false},
      {"v=DMARC1; p=reject; sp=bogus", true, false},
      {"v=DMARC1; p=; rua=no-scheme", true, false},
      {"v=DMARC1; p=bogus; rua=:x", true, false},
      // Syntax errors.
      {"v=DMARC1 p=reject", true, false},
      {"v=DMARC1; p=reject; pct=101", true, false},
      {"v=DMARC1; p=reject; pct=-1", true, false},
      {"v=DMARC1; p=reject; pct=", true, false},
      {"v=DMARC1; p=reject; pct=1000", true, false},
      {"v=DMARC1; p=reject; adkim=x", true, false},
      {"v=DMARC1; p=reject; aspf=relaxed", true, false},
      {"v=DMARC1; p=reject; p=none", true, false},
      {"v=DMARC1; p=reject; V=DMARC1", true, false},
      {"v=DMARC1; p reject", true, false},
      {"v=DMARC1; 1p=reject", true, false},
      {"v=DMARC1; =reject", true, false},
      {"v=DMARC1; p=re\x01ject", true, false},
      {"v=DMARC1; p=reject; rua=mailto:\xC3\xA9@example.com", true, false},
      // Not DMARC records at all.
      {"p=reject; v=DMARC1", false, false},
      {"v=DMARC2; p=reject", false, false},
      {"v=dmarc1; p=reject", false, false},
      {"v=DMARC10; p=reject", false, false},
      {"v=spf1 -all", false, false},
      {"", false, false},
  };
  for (const VRecordCase& c : cases) {
    EXPECT_EQ(VDMARCRecord::IsDMARCRecord(c.text), c.dmarc) << c.text;
    const VResult<VDMARCRecord> parsed = VDMARCRecord::Parse(c.text);
    ASSERT_EQ(parsed.ok(), c.valid) << c.text;
    if (!parsed.ok()) {
      EXPECT_FALSE(parsed.status().text().empty()) << c.text;
      continue;
    }
    const VDMARCRecord& r = parsed.value();
    EXPECT_EQ(r.policy, c.policy) << c.text;
    EXPECT_EQ(r.subdomainPolicy, c.subdomainPolicy) << c.text;
    EXPECT_EQ(r.hasSubdomainPolicy, c.hasSubdomainPolicy) << c.text;
    EXPECT_EQ(r.percent, c.percent) << c.text;
    EXPECT_EQ(r.dkimAlignment, c.dkim) << c.text;
    EXPECT_EQ(r.spfAlignment, c.spf) << c.text;
    EXPECT_EQ(r.policyFromReportAddress, c.fromReportAddress) << c.text;
    EXPECT_EQ(r.aggregateReportURIs, c.rua) << c.text;
  }
}

}  // namespace
