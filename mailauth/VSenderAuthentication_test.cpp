#include "mailauth/VSenderAuthentication.h"

#include <algorithm>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "core/VSettings.h"
#include "mailauth/VDKIMVerifyFixtures.h"
#include "mailauth/VSPFVerdictCache.h"

namespace {

using Verdict = VSenderAuthentication::Verdict;

// TXT records by name; "TEMP" is a lookup that fails for a while, a missing name does not
// exist.
using Records = std::map<std::string, std::string>;

VResult<std::vector<std::string>> Answer(const Records& records, std::string_view name) {
  const auto found = records.find(std::string(name));
  if (found == records.end()) {
    return VStatus::Error(VSPFCheck::kNoSuchName);
  }
  if (found->second == "TEMP") {
    return VStatus::Error("timed out");
  }
  return std::vector<std::string>{found->second};
}

VSenderAuthentication::Lookups TableLookups(const Records& records, int percent = 0) {
  return {[records](VSPFCheck::QueryType type, const std::string& name) {
            if (type != VSPFCheck::QueryType::kTXT) {
              return VResult<std::vector<std::string>>(std::vector<std::string>{});
            }
            return Answer(records, name);
          },
          [records](std::string_view name) { return Answer(records, name); },
          [percent] { return percent; }, [] { return kDKIMVerifyTime; }};
}

struct Outcome {
  std::string header;
  Verdict verdict;
};

// One message from 192.0.2.1 with this MAIL FROM and text, under `enforce`.
Outcome Check(const Records& records, std::string_view mailFrom, std::string_view text,
              bool enforce, int percent = 0) {
  VSenderAuthentication checks("mx.example.net", TableLookups(records, percent), enforce);
  checks.checkSender("192.0.2.1", "mta.example.com", mailFrom);
  const std::size_t split = text.find("\r\n\r\n") + 4;
  checks.takeHeaderBlock(text.substr(0, split));
  checks.addBody(text.substr(split));
  const Verdict verdict = checks.finish();
  std::string header = checks.headerText();
  EXPECT_LE(header.size(), checks.headerRoom());
  return {header, verdict};
}

std::string From(std::string_view address) {
  return "From: " + std::string(address) + "\r\nSubject: s\r\n\r\nbody\r\n";
}

TEST(SenderAuthentication, DMARCTableUnderBothSettings) {
  const Records base = {
      {"mail.example.co.uk", "v=spf1 ip4:192.0.2.1 -all"},
      {"elsewhere.example", "v=spf1 ip4:192.0.2.1 -all"},
      {"flaky.example", "TEMP"},
  };
  struct Row {
    const char* name;
    const char* dmarcName;
    const char* record;
    const char* mailFrom;
    const char* from;
    const char* expected;  // in the header
    Verdict enforced;
    int percent = 0;
  } rows[] = {
      {"relaxed: the same organizational domain under co.uk", "_dmarc.example.co.uk",
       "v=DMARC1; p=reject", "b@mail.example.co.uk", "a@news.example.co.uk",
       "dmarc=pass (p=reject dis=none) header.from=news.example.co.uk", Verdict::kAccept},
      {"strict SPF alignment fails", "_dmarc.example.co.uk", "v=DMARC1; p=reject; aspf=s",
       "b@mail.example.co.uk", "a@news.example.co.uk",
       "dmarc=fail (p=reject dis=reject) header.from=news.example.co.uk", Verdict::kReject},
      {"a public suffix is no organization", "_dmarc.other.co.uk", "v=DMARC1; p=reject",
       "b@mail.example.co.uk", "a@other.co.uk",
       "dmarc=fail (p=reject dis=reject) header.from=other.co.uk", Verdict::kReject},
      {"subdomain policy", "_dmarc.example.co.uk", "v=DMARC1; p=reject; sp=quarantine",
       "b@elsewhere.example", "a@news.example.co.uk", "dmarc=fail (p=quarantine dis=quarantine)",
       Verdict::kQuarantine},
      {"p=none only reports", "_dmarc.bank.example", "v=DMARC1; p=none", "b@elsewhere.example",
       "ceo@bank.example", "dmarc=fail (p=none dis=none) header.from=bank.example",
       Verdict::kAccept},
      {"pct leaves the message out: the next milder policy", "_dmarc.bank.example",
       "v=DMARC1; p=reject; pct=10", "b@elsewhere.example", "ceo@bank.example",
       "dmarc=fail (p=reject dis=quarantine)", Verdict::kQuarantine, 50},
      {"no record", "_dmarc.unrelated.example", "v=DMARC1; p=reject", "b@elsewhere.example",
       "ceo@bank.example", "dmarc=none", Verdict::kAccept},
      {"the policy cannot be learnt", "_dmarc.bank.example", "TEMP", "b@elsewhere.example",
       "ceo@bank.example", "dmarc=temperror", Verdict::kTryLater},
      {"SPF failed for a while: not a certain failure", "_dmarc.bank.example", "v=DMARC1; p=reject",
       "b@flaky.example", "ceo@bank.example", "dmarc=fail (p=reject dis=reject)",
       Verdict::kTryLater},
      {"several From domains: each is judged, the worst stands", "_dmarc.bank.example",
       "v=DMARC1; p=reject", "b@elsewhere.example", "b@elsewhere.example, a@bank.example",
       "dmarc=fail (p=reject dis=reject) header.from=bank.example", Verdict::kReject},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Records records = base;
    records[row.dmarcName] = row.record;
    const Outcome relaxed = Check(records, row.mailFrom, From(row.from), false, row.percent);
    EXPECT_NE(relaxed.header.find(row.expected), std::string::npos) << relaxed.header;
    EXPECT_EQ(relaxed.verdict, Verdict::kAccept);
    EXPECT_FALSE(relaxed.header.starts_with("X-Spam:"));
    const Outcome enforced = Check(records, row.mailFrom, From(row.from), true, row.percent);
    EXPECT_EQ(enforced.verdict, row.enforced) << enforced.header;
    EXPECT_EQ(enforced.header.starts_with("X-Spam: Yes\r\nAuthentication-Results: "),
              row.enforced == Verdict::kQuarantine)
        << enforced.header;
  }
}

// From fields a mail reader shows as the protected domain, or that name no single author:
// each is a DMARC failure (RFC 7489 6.6.1), under the domain's policy, or under "reject" when
// no domain can be judged. The sender's own domain passes SPF and publishes p=reject too.
TEST(SenderAuthentication, FromFieldsThatDoNotStandAsOneAuthorFail) {
  const Records records = {
      {"evil.example", "v=spf1 ip4:192.0.2.1 -all"},
      {"_dmarc.evil.example", "v=DMARC1; p=reject"},
      {"_dmarc.bank.example", "v=DMARC1; p=reject"},
  };
  const std::string bankFails = "dmarc=fail (p=reject dis=reject) header.from=bank.example";
  std::string manyDomains = "From: ";
  for (int i = 0; i < 9; ++i) {
    manyDomains += "a@d" + std::to_string(i) + ".example, ";
  }
  struct Row {
    std::string fields;    // the header fields before "Subject:"
    std::string expected;  // in the results field
    Verdict enforced;
  } rows[] = {
      {"From: CEO <@evil.example:ceo@bank.example>\r\n", bankFails, Verdict::kReject},
      {"From: CEO <ceo@bank.example>,\r\n", bankFails, Verdict::kReject},
      {"From: CEO <ceo@bank.example>, x@evil.example\r\n", bankFails, Verdict::kReject},
      {"From: x@a.much.longer.name.of.evil.example,\r\n\tCEO <ceo@bank.example>\r\n", bankFails,
       Verdict::kReject},
      {"From: CEO <ceo@bank.example>\r\nFrom: x@evil.example\r\n",
       "dmarc=fail (several From fields) header.from=bank.example", Verdict::kReject},
      {"From: x@evil.example\r\nFrom: x@evil.example\r\n",
       "dmarc=fail (several From fields) header.from=evil.example", Verdict::kReject},
      {"From: x@unlisted.example\r\nFrom: y@unlisted.example\r\n",
       "dmarc=none (several From fields) header.from=unlisted.example", Verdict::kAccept},
      {"From: alice, x@evil.example\r\n",
       "dmarc=fail (From address without domain) header.from=evil.example", Verdict::kReject},
      {"", "dmarc=fail (no From field)\r\n", Verdict::kReject},
      {"From: ceo@bank.example junk\r\n", "dmarc=fail (unreadable From field)\r\n",
       Verdict::kReject},
      {"From: alice\r\n", "dmarc=fail (no From domain)\r\n", Verdict::kReject},
      {"From: undisclosed:;\r\n", "dmarc=fail (no From domain)\r\n", Verdict::kReject},
      {manyDomains + "ceo@bank.example\r\n", "dmarc=fail (too many From domains)\r\n",
       Verdict::kReject},
      // Nothing is folded: the domain shown is the domain judged.
      {"From: ceo%bank.example@evil.example\r\n",
       "dmarc=pass (p=reject dis=none) header.from=evil.example", Verdict::kAccept},
      {"From: x@evil.example, y@EVIL.example\r\n",
       "dmarc=pass (p=reject dis=none) header.from=evil.example", Verdict::kAccept},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.fields);
    const std::string text = row.fields + "Subject: s\r\n\r\nbody\r\n";
    const Outcome relaxed = Check(records, "b@evil.example", text, false);
    EXPECT_NE(relaxed.header.find(row.expected), std::string::npos) << relaxed.header;
    EXPECT_EQ(relaxed.verdict, Verdict::kAccept);
    EXPECT_EQ(Check(records, "b@evil.example", text, true).verdict, row.enforced);
  }
}

TEST(SenderAuthentication, AnAlignedDKIMSignaturePassesDMARCWithoutSPF) {
  Records records = {{"_dmarc.example.org", "v=DMARC1; p=reject; adkim=s"}};
  for (const VDKIMVerifyRecord& key : kDKIMVerifyRecords) {
    if (key.record != nullptr) {
      records[std::string(key.selector) + "._domainkey.example.org"] = key.record;
    }
  }
  const Outcome outcome = Check(records, "", kDKIMVerifyCases[0].message, true);
  EXPECT_EQ(outcome.verdict, Verdict::kAccept);
  EXPECT_NE(outcome.header.find("\tspf=none"), std::string::npos) << outcome.header;
  EXPECT_NE(outcome.header.find(" smtp.helo=mta.example.com;"), std::string::npos);
  EXPECT_NE(outcome.header.find("\tdkim=pass header.i=@example.org header.d=example.org "
                                "header.s=rsa header.a=rsa-sha256 header.b="),
            std::string::npos)
      << outcome.header;
  EXPECT_NE(outcome.header.find("dmarc=pass (p=reject dis=none) header.from=example.org"),
            std::string::npos)
      << outcome.header;
}

TEST(SenderAuthentication, ASignatureThatLeavesTextAfterItsLengthIsNoDMARCPass) {
  Records records = {{"_dmarc.example.org", "v=DMARC1; p=reject"}};
  for (const VDKIMVerifyRecord& key : kDKIMVerifyRecords) {
    if (key.record != nullptr) {
      records[std::string(key.selector) + "._domainkey.example.org"] = key.record;
    }
  }
  const struct {
    std::string_view name;
    const char* dkim;
    const char* dmarc;
    Verdict verdict;
  } rows[] = {
      {"rsa relaxed/relaxed l=", "dkim=pass", "dmarc=pass", Verdict::kAccept},
      {"rsa relaxed/relaxed l= and more text", "dkim=policy (body longer than l=)",
       "dmarc=fail (p=reject dis=reject)", Verdict::kReject},
  };
  for (const auto& row : rows) {
    const auto found = std::find_if(std::begin(kDKIMVerifyCases), std::end(kDKIMVerifyCases),
                                    [&](const VDKIMVerifyCase& c) { return c.name == row.name; });
    ASSERT_NE(found, std::end(kDKIMVerifyCases)) << row.name;
    const Outcome outcome = Check(records, "", found->message, true);
    EXPECT_NE(outcome.header.find(row.dkim), std::string::npos) << outcome.header;
    EXPECT_NE(outcome.header.find(row.dmarc), std::string::npos) << outcome.header;
    EXPECT_EQ(outcome.verdict, row.verdict) << row.name;
  }
}

TEST(SenderAuthentication, SettingsApplyAndMissingKeysTakeTheDefaults) {
  ASSERT_TRUE(VSenderAuthentication::setSettings(nullptr));
  EXPECT_TRUE(VSenderAuthentication::checksOn());
  EXPECT_FALSE(VSenderAuthentication::enforcesDMARC());
  EXPECT_FALSE(VSenderAuthentication::rejectsSPFFail());
  VSettings good;
  good.addString("YES", VSenderAuthentication::keyDMARCEnforce);
  good.addString("no", VSenderAuthentication::keySenderChecks);
  ASSERT_TRUE(VSenderAuthentication::setSettings(&good));
  EXPECT_TRUE(VSenderAuthentication::enforcesDMARC());
  EXPECT_FALSE(VSenderAuthentication::checksOn());
  EXPECT_FALSE(VSenderAuthentication::rejectsSPFFail());
  const VSettings empty;
  ASSERT_TRUE(VSenderAuthentication::setSettings(&empty));
  EXPECT_TRUE(VSenderAuthentication::checksOn());
  EXPECT_FALSE(VSenderAuthentication::enforcesDMARC());
}

// MAIL FROM repeated (pipelined MAIL/RSET pairs, or the next session) takes the verdict kept
// for the client, domain and HELO name: the name servers are asked once. The domain's
// explanation is asked only for the reply that refuses, cut short, and the results field keeps
// the deciding term, however long the explanation the domain publishes.
TEST(SenderAuthentication, SPFVerdictsAreKeptAndExplanationsAskedOnlyToRefuse) {
  std::string huge;
  for (int i = 0; i < 15000; ++i) {
    huge += "%{S}";
  }
  const Records records = {{"forged.example", "v=spf1 ip4:198.51.100.1 -all exp=why.%{d}"},
                           {"why.forged.example", huge}};
  int questions = 0;
  VSenderAuthentication::Lookups lookups = TableLookups(records);
  lookups.spf = [&questions, inner = lookups.spf](VSPFCheck::QueryType type,
                                                  const std::string& name) {
    ++questions;
    return inner(type, name);
  };
  const std::string mailFrom = std::string(230, 'q') + "@forged.example";
  VSPFVerdictCache shared(16, std::chrono::seconds(300));
  VSPFVerdictCache session(4, std::chrono::seconds(3600));
  for (int transaction = 0; transaction < 20; ++transaction) {
    VSenderAuthentication checks("mx.example.net", lookups, false);
    const VSPFCheck::Verdict& spf =
        checks.checkSender("192.0.2.1", "mta.example.com", mailFrom, &session, &shared);
    EXPECT_EQ(spf.result, VSPFResult::kFail);
    EXPECT_EQ(checks.report().spfReason, "forged.example: -all");
  }
  EXPECT_EQ(questions, 1);  // the record; no explanation
  VSPFVerdictCache nextSession(4, std::chrono::seconds(3600));
  VSenderAuthentication checks("mx.example.net", lookups, true);
  checks.checkSender("192.0.2.1", "mta.example.com", mailFrom, &nextSession, &shared);
  EXPECT_EQ(questions, 1);
  const std::string explanation = checks.spfExplanation();
  EXPECT_EQ(questions, 2);
  EXPECT_EQ(explanation.size(), VSPFMacros::kExplanationMax);
  EXPECT_TRUE(explanation.starts_with(std::string(230, 'q') + "%40forged.example"));
  // Another client is checked anew.
  checks.checkSender("192.0.2.2", "mta.example.com", mailFrom, &nextSession, &shared);
  EXPECT_EQ(questions, 3);
}

}  // namespace

namespace {

// The evaluations the aggregate reports count of one message from 192.0.2.1.
std::vector<VDMARCEvaluation> Evaluations(const Records& records, std::string_view mailFrom,
                                          std::string_view text, bool enforce, int percent,
                                          Verdict& verdict) {
  VSenderAuthentication checks("mx.example.net", TableLookups(records, percent), enforce);
  EXPECT_TRUE(checks.reportEvaluations().empty());  // nothing before the end
  checks.checkSender("192.0.2.1", "mta.example.com", mailFrom);
  const std::size_t split = text.find("\r\n\r\n") + 4;
  checks.takeHeaderBlock(text.substr(0, split));
  checks.addBody(text.substr(split));
  verdict = checks.finish();
  return checks.reportEvaluations();
}

TEST(SenderAuthentication, ReportsCountWhatTheVerdictDidWithEachReportingDomain) {
  const Records records = {
      {"example.com", "v=spf1 ip4:192.0.2.1 -all"},
      {"_dmarc.example.com", "v=DMARC1; p=quarantine; sp=none; aspf=s; rua=mailto:d@example.com"},
      {"_dmarc.other.example", "v=DMARC1; p=reject; pct=50; rua=mailto:d@other.example!1m"},
      {"_dmarc.quiet.example", "v=DMARC1; p=reject"},
      {"flaky.example", "TEMP"},
      {"_dmarc.flaky.example", "v=DMARC1; p=reject; rua=mailto:d@flaky.example"},
  };
  Verdict verdict = Verdict::kAccept;
  // SPF passes aligned for example.com; the message also names other.example, which fails.
  std::vector<VDMARCEvaluation> both = Evaluations(
      records, "ann@example.com", From("ann@example.com, bob@other.example"), true, 10, verdict);
  EXPECT_EQ(verdict, Verdict::kReject);
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[0].policy,
            (VDMARCPublishedPolicy{"example.com", "r", "s", "quarantine", "none", 100, ""}));
  EXPECT_EQ(both[0].reportURIs, "mailto:d@example.com");
  const VDMARCReportRow& passed = both[0].row;
  EXPECT_EQ(passed.sourceIP, "192.0.2.1");
  EXPECT_EQ(passed.disposition, "reject");  // the message as a whole was refused
  EXPECT_EQ(passed.spfAligned, "pass");
  EXPECT_EQ(passed.dkimAligned, "fail");
  EXPECT_TRUE(passed.reasons.empty());
  EXPECT_EQ(passed.headerFrom, "example.com");
  EXPECT_EQ(passed.envelopeFrom, "example.com");
  EXPECT_EQ(passed.spf, (std::vector<VDMARCAuthResult>{{"example.com", "mfrom", "pass"}}));
  EXPECT_TRUE(passed.dkim.empty());
  EXPECT_EQ(both[1].row.headerFrom, "other.example");
  EXPECT_EQ(both[1].row.spfAligned, "fail");
  EXPECT_EQ(both[1].policy.pct, 50);

  // Not enforced, the failure under p=reject is let through by local policy; pct sampling
  // that left the message out is said as such.
  std::vector<VDMARCEvaluation> local =
      Evaluations(records, "", From("bob@other.example"), false, 10, verdict);
  ASSERT_EQ(local.size(), 1u);
  EXPECT_EQ(local[0].row.disposition, "none");
  EXPECT_EQ(local[0].row.reasons, std::vector<std::string>{"local_policy"});
  EXPECT_EQ(local[0].row.envelopeFrom, "");
  EXPECT_EQ(local[0].row.spf, (std::vector<VDMARCAuthResult>{{"mta.example.com", "helo", "none"}}));
  std::vector<VDMARCEvaluation> sampled =
      Evaluations(records, "", From("bob@other.example"), true, 70, verdict);
  EXPECT_EQ(verdict, Verdict::kQuarantine);
  ASSERT_EQ(sampled.size(), 1u);
  EXPECT_EQ(sampled[0].row.disposition, "quarantine");
  EXPECT_EQ(sampled[0].row.reasons, std::vector<std::string>{"sampled_out"});

  // No rua, no report; a message told to try later is counted when it comes again.
  EXPECT_TRUE(Evaluations(records, "", From("c@quiet.example"), true, 0, verdict).empty());
  EXPECT_TRUE(
      Evaluations(records, "x@flaky.example", From("x@flaky.example"), true, 0, verdict).empty());
  EXPECT_EQ(verdict, Verdict::kTryLater);
}

}  // namespace
