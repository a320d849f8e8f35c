// The SPF engine against the shared table of cases (tests/data/spf_cases.txt), which
// tests/integration/test_spf_table.py also runs through pyspf, and the few rows where that
// implementation departs from RFC 7208 (they are here only).

#include "net/VSPF.h"

#include <algorithm>
#include <cctype>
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
    EXPECT_EQ(verdict.explanation, row.explanation);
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
