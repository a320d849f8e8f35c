// The SPF engine against the shared table of cases (tests/data/spf_cases.txt), which
// tests/integration/test_spf_table.py also runs through pyspf, and the few rows where that
// implementation departs from RFC 7208 (they are here only).

#include "mailauth/VSPF.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

namespace {

std::string Lower(std::string text) {
  for (char& c : text) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return text;
}

const char* TypeName(VSPFCheck::QueryType type) {
  switch (type) {
    case VSPFCheck::QueryType::kTXT:
      return "TXT";
    case VSPFCheck::QueryType::kA:
      return "A";
    case VSPFCheck::QueryType::kAAAA:
      return "AAAA";
    case VSPFCheck::QueryType::kMX:
      return "MX";
    case VSPFCheck::QueryType::kPTR:
      return "PTR";
  }
  return "?";
}

// The zone lines of the table as an in-memory name server; it also counts the questions.
class TableZone {
 public:
  void add(const std::string& line) {
    std::istringstream words(line);
    std::string kind, name;
    words >> kind >> name;
    std::string value;
    std::getline(words, value);
    if (!value.empty() && value[0] == ' ') {
      value.erase(0, 1);
    }
    if (kind == "TIMEOUT") {
      timeouts_.insert({Lower(name), value});
      return;
    }
    if (kind == "PTR") {
      std::optional<VIPAddress> address = VIPAddress::Parse(name);
      ASSERT_TRUE(address.has_value()) << line;
      name = address->reverseName();
    }
    if (kind == "MX") {
      std::istringstream parts(value);
      int preference = 0;
      std::string host;
      parts >> preference >> host;
      mx_[Lower(name)].push_back({preference, host});
    } else {
      records_[{Lower(name), kind}].push_back(value);
    }
    names_.insert(Lower(name));
  }

  VResult<std::vector<std::string>> lookup(VSPFCheck::QueryType type, const std::string& name) {
    ++questions;
    std::string key = Lower(name);
    if (timeouts_.count({key, TypeName(type)}) != 0) {
      return VStatus::Error("DNS transaction timeout");
    }
    if (!names_.count(key)) {
      return VStatus::Error(VSPFCheck::kNoSuchName);
    }
    if (type == VSPFCheck::QueryType::kMX) {
      std::vector<std::pair<int, std::string>> hosts = mx_[key];
      std::stable_sort(hosts.begin(), hosts.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
      std::vector<std::string> names;
      for (const auto& host : hosts) {
        names.push_back(host.second);
      }
      return names;
    }
    auto found = records_.find({key, TypeName(type)});
    return found == records_.end() ? std::vector<std::string>{} : found->second;
  }

  VSPFCheck::Lookup lookupFunction() {
    return
        [this](VSPFCheck::QueryType type, const std::string& name) { return lookup(type, name); };
  }

  int questions = 0;

 private:
  std::map<std::pair<std::string, std::string>, std::vector<std::string>> records_;
  std::map<std::string, std::vector<std::pair<int, std::string>>> mx_;
  std::set<std::pair<std::string, std::string>> timeouts_;
  std::set<std::string> names_;
};

struct Row {
  int line = 0;
  std::string ip, helo, mailFrom, result, explanation;
};

Row ParseRow(const std::string& text, int line) {
  Row row;
  row.line = line;
  std::size_t arrow = text.find(" => ");
  std::istringstream left(text.substr(0, arrow));
  left >> row.ip >> row.helo >> row.mailFrom;
  if (row.mailFrom == "<>") {
    row.mailFrom.clear();
  }
  std::string right = text.substr(arrow + 4);
  std::size_t space = right.find(' ');
  row.result = right.substr(0, space);
  row.explanation = space == std::string::npos ? "" : right.substr(space + 1);
  return row;
}

void ReadTable(TableZone& zone, std::vector<Row>& rows) {
  std::ifstream table(std::string(ZELMORA_SOURCE_DIR) + "/tests/data/spf_cases.txt");
  ASSERT_TRUE(table.is_open());
  std::string text;
  int line = 0;
  while (std::getline(table, text)) {
    ++line;
    if (text.empty() || text[0] == '#') {
      continue;
    }
    if (text.find(" => ") != std::string::npos) {
      rows.push_back(ParseRow(text, line));
    } else {
      zone.add(text);
    }
  }
}

void ExpectRow(TableZone& zone, const Row& row) {
  SCOPED_TRACE("line " + std::to_string(row.line) + ": " + row.ip + " " + row.mailFrom);
  VSPFCheck check(zone.lookupFunction());
  VSPFCheck::Verdict verdict = check.checkSender(row.ip, row.helo, row.mailFrom);
  EXPECT_EQ(VSPFCheck::ResultName(verdict.result), row.result) << verdict.reason;
  if (!row.explanation.empty()) {
    EXPECT_EQ(check.explanation(verdict, row.ip, row.helo, row.mailFrom), row.explanation);
  }
  EXPECT_FALSE(verdict.reason.empty());
}

}  // namespace

TEST(VSPFTest, EveryRowOfTheSharedTable) {
  TableZone zone;
  std::vector<Row> rows;
  ReadTable(zone, rows);
  ASSERT_GT(rows.size(), 150u);
  for (const Row& row : rows) {
    ExpectRow(zone, row);
  }
}

// Rows where pyspf gives another result than RFC 7208 asks for, on the same zone.
TEST(VSPFTest, RowsWhereTheRFCIsFollowedAgainstPyspf) {
  TableZone zone;
  std::vector<Row> rows;
  ReadTable(zone, rows);
  zone.add("TXT mac-open.example.com v=spf1 exists:%{d.example.com -all");
  const char* const kRows[] = {
      // Evaluation stops at the first match; the include of itself is never reached
      // (pyspf refuses the record as "trivial recursion").
      "192.0.2.91 helo.example.org u@mloop.example.com => pass",
      // "%{" without its "}" is no macro-expand: a syntax error (pyspf takes it as a
      // literal).
      "192.0.2.149 helo.example.org u@mac-open.example.com => permerror",
      // Modifier names are case-insensitive like all ABNF strings (4.6.1); pyspf ignores
      // "REDIRECT=" as an unknown modifier.
      "192.0.2.150 helo.example.org u@mod-upper.example.com => fail",
  };
  int line = 0;
  for (const char* text : kRows) {
    ExpectRow(zone, ParseRow(text, --line));
  }
}

// Only the first 10 PTR names are looked up (4.6.4), whatever the answer holds.
TEST(VSPFTest, LooksUpNoMoreThanTenPTRNames) {
  TableZone zone;
  zone.add("TXT ptr.example.com v=spf1 ptr -all");
  for (int n = 1; n <= 30; ++n) {
    zone.add("PTR 192.0.2.60 n" + std::to_string(n) + ".ptr.example.com");
    zone.add("A n" + std::to_string(n) + ".ptr.example.com 198.51.100.60");
  }
  VSPFCheck check(zone.lookupFunction());
  EXPECT_EQ(check.checkSender("192.0.2.60", "h.example.org", "u@ptr.example.com").result,
            VSPFResult::kFail);
  EXPECT_EQ(zone.questions, 1 + 1 + 10);  // the record, the PTR names, ten of their addresses
}

// A time-out on the PTR lookup or on a PTR name's address makes "ptr" not match, no error
// (RFC 7208 5.5); pyspf gives temperror here.
TEST(VSPFTest, PTRLookupFailuresDoNotMatch) {
  TableZone zone;
  zone.add("TXT ptr.example.com v=spf1 ptr ip4:192.0.2.0/24 -all");
  zone.add("TIMEOUT 70.2.0.192.in-addr.arpa PTR");
  zone.add("PTR 192.0.2.71 slow.ptr.example.com");
  zone.add("PTR 192.0.2.71 mail.ptr.example.com");
  zone.add("TIMEOUT slow.ptr.example.com A");
  zone.add("A mail.ptr.example.com 192.0.2.71");
  VSPFCheck check(zone.lookupFunction());
  VSPFCheck::Verdict slow = check.checkSender("192.0.2.70", "h.example.org", "u@ptr.example.com");
  EXPECT_EQ(slow.result, VSPFResult::kPass);
  EXPECT_EQ(slow.reason, "ptr.example.com: ip4:192.0.2.0/24");
  VSPFCheck::Verdict skipped =
      check.checkSender("192.0.2.71", "h.example.org", "u@ptr.example.com");
  EXPECT_EQ(skipped.result, VSPFResult::kPass);
  EXPECT_EQ(skipped.reason, "ptr.example.com: ptr");
}

// The reason names the term that decided, in the record that holds it, or the error.
TEST(VSPFTest, ReasonsNameTheDecidingTermOrTheError) {
  TableZone zone;
  std::vector<Row> rows;
  ReadTable(zone, rows);
  VSPFCheck check(zone.lookupFunction());
  EXPECT_EQ(check.checkSender("192.0.2.70", "h.example.org", "u@inc.example.com").reason,
            "inc.example.com: include:inc-target.example.net");
  EXPECT_EQ(check.checkSender("192.0.2.81", "h.example.org", "u@red.example.com").reason,
            "red-target.example.net: -all");
  VSPFCheck::Verdict limit =
      check.checkSender("192.0.2.93", "h.example.org", "u@limit11.example.com");
  EXPECT_NE(limit.reason.find("more than 10 DNS-querying terms"), std::string::npos);
  VSPFCheck::Verdict voids =
      check.checkSender("192.0.2.95", "h.example.org", "u@void3.example.com");
  EXPECT_NE(voids.reason.find("more than 2 void DNS lookups"), std::string::npos);
  VSPFCheck::Verdict timeout =
      check.checkSender("192.0.2.1", "h.example.org", "u@slow-txt.example.com");
  EXPECT_NE(timeout.reason.find("DNS transaction timeout"), std::string::npos);
  EXPECT_EQ(check.checkSender("not-an-ip", "h.example.org", "u@a.example.com").result,
            VSPFResult::kPermError);
  // A reason quoting a long term is cut: it is kept for the whole transaction.
  zone.add("TXT long-term.example.com v=spf1 a:" + std::string(5000, 'x') + " -all");
  VSPFCheck::Verdict cut =
      check.checkSender("192.0.2.1", "h.example.org", "u@long-term.example.com");
  EXPECT_EQ(cut.result, VSPFResult::kPermError);
  EXPECT_EQ(cut.reason.size(), VSPFCheck::kReasonMax);
}

// An empty MAIL FROM checks the HELO name as postmaster@HELO; a MAIL FROM without a
// local-part is postmaster's.
TEST(VSPFTest, IdentitiesAndTheirSenders) {
  TableZone zone;
  zone.add("TXT helo.example.com v=spf1 exists:%{l}.%{o}.who.example.com -all");
  zone.add("A postmaster.helo.example.com.who.example.com 127.0.0.2");
  VSPFCheck check(zone.lookupFunction());
  EXPECT_EQ(check.checkSender("192.0.2.1", "helo.example.com", "").result, VSPFResult::kPass);
  EXPECT_EQ(check.checkSender("192.0.2.1", "x.example.org", "helo.example.com").result,
            VSPFResult::kPass);
  EXPECT_EQ(check.checkSender("192.0.2.1", "x.example.org", "@helo.example.com").result,
            VSPFResult::kPass);
  EXPECT_EQ(check.checkSender("192.0.2.1", "x.example.org", "bob@helo.example.com").result,
            VSPFResult::kFail);
  // A single-label or malformed domain, or an address literal, has no policy and asks
  // nothing.
  int before = zone.questions;
  EXPECT_EQ(check.checkSender("192.0.2.1", "localhost", "").result, VSPFResult::kNone);
  EXPECT_EQ(check.checkSender("192.0.2.1", "h", "u@bad..example.com").result, VSPFResult::kNone);
  EXPECT_EQ(check.checkSender("192.0.2.1", "192.0.2.1", "").result, VSPFResult::kNone);
  EXPECT_EQ(check.checkSender("192.0.2.1", "[192.0.2.1]", "").result, VSPFResult::kNone);
  EXPECT_EQ(zone.questions, before);
}

// %{p} costs DNS lookups outside the term limit: however often a record uses it, the client's
// names are looked up once per check.
TEST(VSPFTest, ValidatedNameIsLookedUpOncePerCheck) {
  TableZone zone;
  std::string spec = "exists:";
  for (int n = 0; n < 20; ++n) {
    spec += "%{p1}.";
  }
  zone.add("TXT p.example.com v=spf1 ptr:example.org " + spec + "p.example.com " + spec +
           "q.example.com ptr -all");
  zone.add("PTR 192.0.2.50 mail.example.com");
  zone.add("PTR 192.0.2.50 other.example.com");
  zone.add("A mail.example.com 192.0.2.50");
  zone.add("A other.example.com 192.0.2.50");
  VSPFCheck check(zone.lookupFunction());
  EXPECT_EQ(check.checkSender("192.0.2.50", "h.example.org", "u@p.example.com").result,
            VSPFResult::kFail);
  // The record, one PTR, two addresses, the two "exists" names.
  EXPECT_EQ(zone.questions, 1 + 1 + 2 + 2);
}

// Cases of RFC 7208's test suite whose names the table cannot write: "%%", "%_" and "%-" make a
// name with a percent sign and blanks, which is asked as it is (7.1).
TEST(VSPFTest, MacroLiteralsMakeTheNameAsked) {
  const std::string asked = "macro%percent  space%20url-space.example.com";
  std::vector<std::string> questions;
  VSPFCheck check(
      [&](VSPFCheck::QueryType type, const std::string& name) -> VResult<std::vector<std::string>> {
        questions.push_back(name);
        if (type == VSPFCheck::QueryType::kTXT && name == "e1a.example.com") {
          return std::vector<std::string>{
              "v=spf1 a:macro%%percent%_%_space%-url-space.example.com -all"};
        }
        if (type == VSPFCheck::QueryType::kA && name == asked) {
          return std::vector<std::string>{"1.2.3.4"};
        }
        return VStatus::Error(VSPFCheck::kNoSuchName);
      });
  EXPECT_EQ(check.checkSender("1.2.3.4", "mail.example.com", "test@e1a.example.com").result,
            VSPFResult::kPass);
  EXPECT_EQ(questions, (std::vector<std::string>{"e1a.example.com", asked}));
}

// Within the limits of 4.6.4 one check asks at most 1 + 10 x (1 + 10) questions: ten "mx"
// terms of ten exchanges each. An eleventh exchange makes the term an error before any of
// their addresses is asked.
TEST(VSPFTest, QuestionsStayWithinTheLimitsOfTheRFC) {
  TableZone zone;
  std::string record = "TXT many.example.com v=spf1";
  for (int term = 1; term <= 10; ++term) {
    const std::string domain = "m" + std::to_string(term) + ".example.com";
    record += " mx:" + domain;
    for (int host = 1; host <= 10; ++host) {
      const std::string name = "h" + std::to_string(host) + "." + domain;
      zone.add("MX " + domain + " " + std::to_string(host) + " " + name);
      zone.add("A " + name + " 198.51.100." + std::to_string(term * 10 + host));
    }
  }
  zone.add(record + " -all");
  VSPFCheck check(zone.lookupFunction());
  EXPECT_EQ(check.checkSender("192.0.2.1", "h.example.org", "u@many.example.com").result,
            VSPFResult::kFail);
  EXPECT_EQ(zone.questions, 1 + 10 * (1 + 10));

  zone.add("MX m1.example.com 11 h11.m1.example.com");
  zone.questions = 0;
  EXPECT_EQ(check.checkSender("192.0.2.1", "h.example.org", "u@many.example.com").result,
            VSPFResult::kPermError);
  EXPECT_EQ(zone.questions, 2);
}

// The whole check has a time budget (4.6.4): past it no question is started and the result is
// temperror, even where a refused lookup would only have made a term not match ("ptr" here).
// Each question takes 3 s of the test's clock.
TEST(VSPFTest, TheWholeCheckHasATimeBudget) {
  TableZone zone;
  std::string record = "TXT slow.example.com v=spf1";
  for (int n = 1; n <= 6; ++n) {
    record += " a:h" + std::to_string(n) + ".slow.example.com";
    zone.add("A h" + std::to_string(n) + ".slow.example.com 198.51.100." + std::to_string(n));
  }
  zone.add(record + " ptr -all");
  zone.add("TXT fast.example.com v=spf1 -all");
  std::chrono::steady_clock::time_point now;
  VSPFCheck check(
      [&](VSPFCheck::QueryType type, const std::string& name) {
        now += std::chrono::seconds(3);
        return zone.lookup(type, name);
      },
      "", [&] { return now; });
  // The TXT record and six "a" terms start at 0, 3, ... 18 s; the PTR question would at 21 s.
  VSPFCheck::Verdict verdict =
      check.checkSender("192.0.2.1", "h.example.org", "u@slow.example.com");
  EXPECT_EQ(verdict.result, VSPFResult::kTempError);
  EXPECT_NE(verdict.reason.find("longer than 20 seconds"), std::string::npos) << verdict.reason;
  EXPECT_EQ(zone.questions, 7);
  // The next check has a budget of its own.
  EXPECT_EQ(check.checkSender("192.0.2.1", "h.example.org", "u@fast.example.com").result,
            VSPFResult::kFail);
}

// The explanation is asked only when it is wanted, never for an included record's fail, and
// only its first kExplanationMax characters are kept (RFC 7208 6.2 leaves its size open; a
// record of 60,000 bytes of "%{S}" would otherwise make megabytes).
TEST(VSPFTest, ExplanationsAreAskedOnDemandAndCut) {
  TableZone zone;
  zone.add("TXT big.example.com v=spf1 include:inc.example.net -all exp=why.%{d}");
  zone.add("TXT inc.example.net v=spf1 -all exp=why.inc.example.net");
  zone.add("TXT why.inc.example.net the included record explains");
  std::string huge;
  for (int i = 0; i < 15000; ++i) {
    huge += "%{S}";
  }
  zone.add("TXT why.big.example.com " + huge);
  const std::string local(230, 'q');
  const std::string mailFrom = local + "@big.example.com";
  VSPFCheck check(zone.lookupFunction());
  VSPFCheck::Verdict verdict = check.checkSender("192.0.2.1", "h.example.org", mailFrom);
  EXPECT_EQ(verdict.result, VSPFResult::kFail);
  EXPECT_EQ(verdict.explanationName, "why.big.example.com");
  EXPECT_EQ(verdict.explanationDomain, "big.example.com");
  EXPECT_EQ(zone.questions, 2);  // the two records, no explanation
  const std::string text = check.explanation(verdict, "192.0.2.1", "h.example.org", mailFrom);
  EXPECT_EQ(zone.questions, 3);
  EXPECT_EQ(text.size(), VSPFMacros::kExplanationMax);
  EXPECT_TRUE(text.starts_with(local + "%40big.example.com" + local)) << text.substr(0, 80);
  // A pass has none, and asks nothing.
  VSPFCheck::Verdict pass = verdict;
  pass.result = VSPFResult::kPass;
  EXPECT_EQ(check.explanation(pass, "192.0.2.1", "h.example.org", mailFrom), "");
  EXPECT_EQ(zone.questions, 3);
}

// A verdict holds for every sender of the domain unless the record (or its explanation's name)
// used the local-part.
TEST(VSPFTest, VerdictsSayWhetherTheyDependOnTheLocalPart) {
  TableZone zone;
  zone.add("TXT plain.example.com v=spf1 exists:%{i}.%{d} -all");
  zone.add("TXT by-user.example.com v=spf1 exists:%{l}.%{d} -all");
  zone.add("TXT exp-user.example.com v=spf1 -all exp=%{l}.why.example.com");
  zone.add("TXT skipped.example.com v=spf1 -all exists:%{l}.%{d}");
  zone.add("A ann.by-user.example.com 127.0.0.2");
  const std::pair<const char*, bool> kCases[] = {{"ann@plain.example.com", false},
                                                 {"ann@by-user.example.com", true},
                                                 {"bob@by-user.example.com", true},
                                                 {"ann@exp-user.example.com", true},
                                                 {"ann@skipped.example.com", false}};
  VSPFCheck check(zone.lookupFunction());
  for (const auto& [mailFrom, depends] : kCases) {
    EXPECT_EQ(check.checkSender("192.0.2.1", "h.example.org", mailFrom).dependsOnLocalPart, depends)
        << mailFrom;
  }
}
