// The MTA-STS record and policy readers: good texts, each way a text can be malformed, the
// size limit, and the matching of MX names against the patterns. The receiving side's own
// policy text must read back as it was made.

#include "mailauth/VMTASTSPolicyText.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Each case's expected string encodes all three outcomes of MTASTSRecordId, so one comparison
// covers them.
TEST(VMTASTSPolicyText, RecordIdOfTheOneSTSRecord) {
  struct Case {
    std::vector<std::string> records;
    std::string expected;  // the id, "none" for no record, "error" for no valid one
  };
  const Case cases[] = {
      {{"v=STSv1; id=20160831085700Z;"}, "20160831085700Z"},
      {{"v=STSv1;id=abc"}, "abc"},
      {{"v=spf1 -all", "v=STSv1; id=x1; ext_1=v.al-ue"}, "x1"},
      {{"v=STSv1 ; id=a1 ;"}, "a1"},
      {{}, "none"},
      {{"v=spf1 -all", "v=STSv10; id=a"}, "none"},
      {{"v=STSv1; id=a", "v=STSv1; id=b"}, "error"},  // two records: as if none
      {{"v=STSv1;"}, "error"},
      {{"v=STSv1; id="}, "error"},
      {{"v=STSv1; id=" + std::string(33, 'a')}, "error"},
      {{"v=STSv1; id=a-b"}, "error"},
      {{"v=STSv1; id=a; id=b"}, "error"},
      {{"v=STSv1; id=a; junk"}, "error"},
      {{"v=STSv1; id=a; x=semi=colon"}, "error"},
  };
  for (const Case& c : cases) {
    VResult<std::optional<std::string>> id = MTASTSRecordId(c.records);
    const std::string got = !id.ok() ? "error" : id.value() ? *id.value() : "none";
    // The message names the last record, which in each multi-record case is the one that decides
    // the outcome.
    EXPECT_EQ(got, c.expected) << (c.records.empty() ? "" : c.records.back());
  }
}

// The future_key line is ignored as a key, yet it is one of the six lines kept.
TEST(VMTASTSPolicyText, GoodPoliciesParse) {
  VResult<VMTASTSPolicyInfo> policy = ParseMTASTSPolicy(
      "version: STSv1\r\nmode: enforce\r\nmx: MX1.Example.com.\r\nmx: *.backup.example.com\r\n"
      "max_age: 604800\r\nfuture_key: anything goes\r\n");
  ASSERT_TRUE(policy.ok()) << policy.status().text();
  EXPECT_EQ(policy.value().mode, VMTASTSPolicyMode::kEnforce);
  // The mx patterns come out lower-cased, with the final dot of "MX1.Example.com." removed.
  EXPECT_EQ(policy.value().mxPatterns,
            (std::vector<std::string>{"mx1.example.com", "*.backup.example.com"}));
  EXPECT_EQ(policy.value().maxAge, 604800);
  EXPECT_EQ(policy.value().lines.size(), 6u);

  // LF line ends, blanks around values, no final line end, mode none without mx.
  policy = ParseMTASTSPolicy("version:STSv1\nmode:  none \nmax_age: 99999999999");
  EXPECT_FALSE(policy.ok()) << "eleven digits";
  policy = ParseMTASTSPolicy("version:STSv1\nmode:  none \nmax_age: 9999999999");
  ASSERT_TRUE(policy.ok()) << policy.status().text();
  EXPECT_EQ(policy.value().mode, VMTASTSPolicyMode::kNone);
  EXPECT_EQ(policy.value().maxAge, kMTASTSMaxAgeMax) << "a longer max_age is cut to a year";
}

TEST(VMTASTSPolicyText, MalformedPoliciesAreRefused) {
  const std::string good = "version: STSv1\nmode: enforce\nmx: mx.example.com\nmax_age: 86400\n";
  const char* const cases[] = {
      "",
      "mode: enforce\nmx: mx.example.com\nmax_age: 86400\n",              // no version
      "version: STSv2\nmode: enforce\nmx: mx.example.com\nmax_age: 1\n",  // other version
      "version: STSv1\nmx: mx.example.com\nmax_age: 86400\n",             // no mode
      "version: STSv1\nmode: strict\nmx: mx.example.com\nmax_age: 1\n",   // unknown mode
      "version: STSv1\nmode: Enforce\nmx: mx.example.com\nmax_age: 1\n",  // modes are lower case
      "version: STSv1\nmode: enforce\nmx: mx.example.com\n",              // no max_age
      "version: STSv1\nmode: enforce\nmx: mx.example.com\nmax_age: -1\n",
      "version: STSv1\nmode: enforce\nmx: mx.example.com\nmax_age: 1d\n",
      "version: STSv1\nmode: enforce\nmax_age: 86400\n",  // enforce without mx
      "version: STSv1\nmode: testing\nmax_age: 86400\n",  // testing without mx
      "version: STSv1\nmode: enforce\nmx: mx..example.com\nmax_age: 1\n",
      "version: STSv1\nmode: enforce\nmx: *.com\nmax_age: 1\n",  // wildcard over a TLD
      "version: STSv1\nmode: enforce\nmx: mx.*.example.com\nmax_age: 1\n",
      "version: STSv1\nmode: enforce\nmx: mx example.com\nmax_age: 1\n",
      "version: STSv1\nmode: enforce\nmode: none\nmx: mx.example.com\nmax_age: 1\n",
      "version: STSv1\nmode: enforce\nmx: mx.example.com\nmax_age: 1\nmax_age: 2\n",
      "version: STSv1\nmode: enforce\nthis line has no key\nmx: mx.example.com\nmax_age: 1\n",
      "version: STSv1\nmode: enforce\nmx: mx.example.com\x01\nmax_age: 1\n",
      "<html><body>Not found</body></html>",
  };
  // The baseline shows a well-formed text of the same shape parses, so each failure below comes
  // from that case's own fault.
  ASSERT_TRUE(ParseMTASTSPolicy(good).ok());
  // Examples: the empty text fails for want of a version. The HTML text fails because its only
  // line has no colon, and the \x01 case fails IsPolicyLine.
  for (const char* text : cases) {
    EXPECT_FALSE(ParseMTASTSPolicy(text).ok()) << text;
  }
}

// Builds a policy of exactly kMTASTSPolicyMax bytes that is otherwise valid, then adds one byte.
TEST(VMTASTSPolicyText, SizeLimitIs64KB) {
  std::string text = "version: STSv1\nmode: enforce\nmx: mx.example.com\nmax_age: 86400\n";
  // Each filler is an unknown-key line of 112 bytes (11 + 100 + 1), which the parser keeps but
  // ignores.
  const std::string filler = "x-padding: " + std::string(100, 'p') + "\n";
  while (text.size() + filler.size() <= kMTASTSPolicyMax) {
    text += filler;
  }
  // The last gap is padded with blank LF lines, which the parser skips, so only the size decides
  // the two outcomes.
  text += std::string(kMTASTSPolicyMax - text.size(), '\n');
  ASSERT_EQ(text.size(), kMTASTSPolicyMax);
  EXPECT_TRUE(ParseMTASTSPolicy(text).ok()) << "exactly 64 KB";
  text += "\n";
  EXPECT_FALSE(ParseMTASTSPolicy(text).ok()) << "one byte more";
}

TEST(VMTASTSPolicyText, PatternsMatchExactlyOrOneLabel) {
  struct Case {
    const char* pattern;
    const char* host;
    bool matches;
  };
  // The cases cover equality with case and a final dot ignored, a wildcard taking exactly one
  // label, and the near misses of zero labels, two labels, an empty label, another domain and a
  // missing dot.
  const Case cases[] = {
      {"mx.example.com", "mx.example.com", true},   {"mx.example.com", "MX.Example.COM.", true},
      {"mx.example.com", "mx2.example.com", false}, {"mx.example.com", "a.mx.example.com", false},
      {"*.example.com", "mx.example.com", true},    {"*.example.com", "MX.EXAMPLE.COM.", true},
      {"*.example.com", "example.com", false},      {"*.example.com", "a.mx.example.com", false},
      {"*.example.com", ".example.com", false},     {"*.example.com", "mx.example.org", false},
      {"*.example.com", "mxexample.com", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MTASTSPatternMatches(c.pattern, c.host), c.matches) << c.pattern << " " << c.host;
  }
}

}  // namespace
