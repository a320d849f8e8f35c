// The engines' DNS questions answered through the resolver and the fake name server: records,
// "no records", "no such name" and temporary failures each come out as the engines expect, and
// an SPF check runs end to end on them.

#include "mailauth/VDNSQuestions.h"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dns/VDNRTestSupport.h"
#include "dns/VFakeNameServer.h"

namespace {

using namespace dnrtest;
using Q = VSPFCheck::QueryType;

std::string Describe(const VResult<std::vector<std::string>>& answer) {
  if (!answer.ok()) {
    return std::string("error: ") + answer.status().text();
  }
  std::string text;
  for (const std::string& record : answer.value()) {
    text += record + ";";
  }
  return text;
}

class VDNSQuestionsTest : public VDNRTest {
 protected:
  void SetUp() override {
    VDNRTest::SetUp();
    dns_.set("example.test", {{Address(192, 0, 2, 1), Address(192, 0, 2, 2)},
                              {{20, "mx2.example.test"}, {10, "mx1.example.test"}}});
    dns_.setTXT("example.test", {{"v=spf1 ", "mx -all"}, {"other text"}});
    dns_.setAAAA("example.test", {"2001:db8::1"});
    dns_.set("mx1.example.test", {{Address(192, 0, 2, 10)}, {}});
    dns_.setAAAA("mx2.example.test", {"2001:db8::20"});
    dns_.setTXT("empty.example.test", {});
    dns_.setPTR("10.2.0.192.in-addr.arpa", {"mx1.example.test"});
    dns_.silence("silent.example.test");
    // What RFC 7208's test suite publishes: a TXT record without strings beside the policy, a
    // null MX, and a name with blanks and percent signs (made by "%_" and "%%").
    dns_.setTXT("null.example.test", {{"v=spf1 ip4:", "192.0.2.5 -all"}, {}});
    dns_.set("nullmx.example.test", {{}, {{0, "."}}});
    dns_.setTXT("nullmx.example.test", {{"v=spf1 mx"}});
    dns_.set("macro%percent  space.example.test", {{Address(192, 0, 2, 7)}, {}});
    dns_.setTXT("mania.example.test", {{"v=spf1 a:macro%%percent%_%_space.example.test -all"}});
    useServers({dns_.address()});
    VDNR::setAttemptTimeout(std::chrono::milliseconds(200));
  }
  VFakeNameServer dns_;
};

TEST_F(VDNSQuestionsTest, EachQuestionComesOutInTheEnginesShape) {
  struct Case {
    Q type;
    std::string name;
    std::string expected;
  };
  const Case cases[] = {
      {Q::kTXT, "example.test", "v=spf1 mx -all;other text;"},  // strings joined
      {Q::kA, "example.test", "192.0.2.1;192.0.2.2;"},
      {Q::kAAAA, "example.test", "2001:db8::1;"},
      {Q::kMX, "example.test", "mx1.example.test;mx2.example.test;"},  // by preference
      {Q::kPTR, "10.2.0.192.in-addr.arpa", "mx1.example.test;"},
      // The name exists without records of the type: no records, not an error.
      {Q::kTXT, "mx1.example.test", ""},
      {Q::kA, "mx2.example.test", ""},
      {Q::kAAAA, "mx1.example.test", ""},
      {Q::kMX, "mx1.example.test", ""},
      {Q::kPTR, "empty.example.test", ""},
      {Q::kTXT, "null.example.test", "v=spf1 ip4:192.0.2.5 -all;;"},
      {Q::kMX, "nullmx.example.test", ";"},  // one exchange of no name
      {Q::kA, "macro%percent  space.example.test", "192.0.2.7;"},
      // The name does not exist.
      {Q::kTXT, "missing.example.test", "error: host name is unknown"},
      {Q::kA, "missing.example.test", "error: host name is unknown"},
      {Q::kAAAA, "missing.example.test", "error: host name is unknown"},
      {Q::kMX, "missing.example.test", "error: host name is unknown"},
      {Q::kPTR, "9.2.0.192.in-addr.arpa", "error: host name is unknown"},
      // No answer at all: a temporary failure.
      {Q::kTXT, "silent.example.test", "error: DNS transaction timeout"},
      {Q::kA, "silent.example.test", "error: DNS transaction timeout"},
      {Q::kAAAA, "silent.example.test", "error: DNS transaction timeout"},
      {Q::kMX, "silent.example.test", "error: DNS transaction timeout"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Describe(VDNSQuestions::Ask(c.type, c.name)), c.expected)
        << static_cast<int>(c.type) << " " << c.name;
  }
  EXPECT_EQ(Describe(VDNSQuestions::TXT("example.test")), "v=spf1 mx -all;other text;");
}

TEST_F(VDNSQuestionsTest, AnSPFCheckRunsOnTheResolver) {
  struct Case {
    std::string ip;
    std::string mailFrom;
    std::string result;
  };
  const Case cases[] = {
      {"192.0.2.10", "someone@example.test", "pass"},    // mx1's A record
      {"2001:db8::20", "someone@example.test", "pass"},  // mx2's AAAA record
      {"192.0.2.1", "someone@example.test", "fail"},     // the domain's own address: -all
      {"192.0.2.10", "someone@missing.example.test", "none"},
      {"192.0.2.10", "someone@silent.example.test", "temperror"},
      {"192.0.2.5", "someone@null.example.test", "pass"},
      {"192.0.2.5", "someone@nullmx.example.test", "neutral"},
      {"192.0.2.7", "someone@mania.example.test", "pass"},
      {"192.0.2.8", "someone@mania.example.test", "fail"},
  };
  for (const Case& c : cases) {
    VSPFCheck check(VDNSQuestions::ForSPF(), "mail.receiver.test");
    const VSPFCheck::Verdict verdict = check.checkSender(c.ip, "helo.test", c.mailFrom);
    EXPECT_EQ(VSPFCheck::ResultName(verdict.result), c.result)
        << c.ip << " " << c.mailFrom << ": " << verdict.reason;
  }
}

}  // namespace
