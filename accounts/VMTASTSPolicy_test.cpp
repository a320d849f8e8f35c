#include "accounts/VMTASTSPolicy.h"

#include <set>

#include <gtest/gtest.h>

#include "mailauth/VMTASTSPolicyText.h"

namespace {

const std::vector<std::string> kOneHost = {"mail.example.com"};

TEST(VMTASTSPolicyTest, TextNamesModeHostsAndMaxAge) {
  struct Case {
    VMTASTSMode mode;
    std::vector<std::string> hosts;
    std::int64_t maxAge;
    std::string expected;
  };
  const Case cases[] = {
      {VMTASTSMode::kEnforce, kOneHost, 604800,
       "version: STSv1\r\nmode: enforce\r\nmx: mail.example.com\r\nmax_age: 604800\r\n"},
      {VMTASTSMode::kTesting, kOneHost, 86400,
       "version: STSv1\r\nmode: testing\r\nmx: mail.example.com\r\nmax_age: 86400\r\n"},
      {VMTASTSMode::kNone, kOneHost, 31557600,
       "version: STSv1\r\nmode: none\r\nmx: mail.example.com\r\nmax_age: 31557600\r\n"},
      // Hosts in lower case, each once, in the order given; empty names are dropped.
      {VMTASTSMode::kEnforce,
       {"Mail.Example.COM", "", "mx2.example.com", "mail.example.com"},
       604800,
       "version: STSv1\r\nmode: enforce\r\nmx: mail.example.com\r\nmx: mx2.example.com\r\n"
       "max_age: 604800\r\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MTASTSPolicyText(c.mode, c.hosts, c.maxAge), c.expected) << c.expected;
  }
}

// The id follows the text: the same text gives the same id, and any change of mode, host or
// max_age gives another. Each id is 20 lower-case hex digits (RFC 8461: 1 to 32 letters or
// digits).
TEST(VMTASTSPolicyTest, IdChangesExactlyWithThePolicy) {
  const std::string policies[] = {
      MTASTSPolicyText(VMTASTSMode::kEnforce, kOneHost, 604800),
      MTASTSPolicyText(VMTASTSMode::kTesting, kOneHost, 604800),
      MTASTSPolicyText(VMTASTSMode::kNone, kOneHost, 604800),
      MTASTSPolicyText(VMTASTSMode::kEnforce, {"mx.example.com"}, 604800),
      MTASTSPolicyText(VMTASTSMode::kEnforce, {"mail.example.com", "mx2.example.com"}, 604800),
      MTASTSPolicyText(VMTASTSMode::kEnforce, kOneHost, 86400),
  };
  std::set<std::string> ids;
  for (const std::string& policy : policies) {
    const std::string id = MTASTSPolicyId(policy);
    ASSERT_EQ(id.size(), 20u) << policy;
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    EXPECT_EQ(MTASTSPolicyId(std::string(policy)), id) << policy;
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), std::size(policies));
  // The SHA-256 of the empty text begins e3b0c44298fc1c149afb.
  EXPECT_EQ(MTASTSPolicyId(""), "e3b0c44298fc1c149afb");
}

// What this side publishes, the sending side's reader takes as meant: every mode, the hosts
// as patterns, the max_age, and the id in a TXT record.
TEST(VMTASTSPolicyTest, SendersReadWhatWePublish) {
  const std::vector<std::string> hosts = {"Mail.Example.org", "mx2.example.org"};
  const std::pair<VMTASTSMode, VMTASTSPolicyMode> modes[] = {
      {VMTASTSMode::kNone, VMTASTSPolicyMode::kNone},
      {VMTASTSMode::kTesting, VMTASTSPolicyMode::kTesting},
      {VMTASTSMode::kEnforce, VMTASTSPolicyMode::kEnforce},
  };
  for (const auto& [published, read] : modes) {
    const std::string text = MTASTSPolicyText(published, hosts, 86400);
    VResult<VMTASTSPolicyInfo> policy = ParseMTASTSPolicy(text);
    ASSERT_TRUE(policy.ok()) << text << policy.status().text();
    EXPECT_EQ(policy.value().mode, read) << text;
    EXPECT_EQ(policy.value().maxAge, 86400);
    EXPECT_TRUE(policy.value().allowsMX("mail.example.org")) << text;
    EXPECT_TRUE(policy.value().allowsMX("MX2.example.org.")) << text;
    EXPECT_FALSE(policy.value().allowsMX("mx3.example.org")) << text;
    const std::string record = "v=STSv1; id=" + MTASTSPolicyId(text);
    VResult<std::optional<std::string>> id = MTASTSRecordId({record});
    ASSERT_TRUE(id.ok() && id.value()) << record;
    EXPECT_EQ(*id.value(), MTASTSPolicyId(text));
  }
}

}  // namespace
