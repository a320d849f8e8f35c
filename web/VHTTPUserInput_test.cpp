#include "web/VHTTPUserInput.h"

#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "accounts/VAccountsTestFixture.h"
#include "accounts/VDomain.h"
#include "core/VMailHostName.h"
#include "core/VServer.h"
#include "dns/VDNSRecords.h"
#include "web/VAutoconfig.h"

namespace {

// Every value `pattern`'s first group finds in `text`.
std::vector<std::string> Captures(const std::string& text, const std::string& pattern) {
  std::vector<std::string> found;
  const std::regex expression(pattern);
  for (auto it = std::sregex_iterator(text.begin(), text.end(), expression);
       it != std::sregex_iterator(); ++it) {
    found.push_back((*it)[1].str());
  }
  return found;
}

class VHTTPUserInputTest : public VAccountsTest {
 protected:
  void SetUp() override {
    savedDomain_ = ServerDomainName;
    ServerDomainName = "example.com";
    VAccountsTest::SetUp();
    ASSERT_TRUE(VDomain::CreateDomain("example.org").ok());
    SetMailServicesSource([] {
      return std::vector<VMailService>{
          {"_submission._tcp", 587}, {"_submissions._tcp", 465}, {"_imaps._tcp", 993}};
    });
  }
  void TearDown() override {
    SetMailServicesSource(nullptr);
    VAccountsTest::TearDown();
    EXPECT_TRUE(SetMailHostName(""));
    ServerDomainName = savedDomain_;
  }

  std::string savedDomain_;
};

// The three documents send the program to MailHostName (the main domain's name when unset)
// for every domain, and keep the address's own domain where they name the domain.
TEST_F(VHTTPUserInputTest, DocumentsNameMailHostName) {
  struct Case {
    std::string configured;
    std::string address;
    std::string domain;
    std::string host;
  };
  const Case cases[] = {
      {"", "ann@example.com", "example.com", "example.com"},
      {"", "bob@example.org", "example.org", "example.com"},
      {"mail.example.com", "ann@example.com", "example.com", "mail.example.com"},
      {"mail.example.com", "bob@example.org", "example.org", "mail.example.com"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.configured + " " + c.address);
    ASSERT_TRUE(SetMailHostName(c.configured));
    const std::optional<VClientSetup> setup = VHTTPUserInput::SetupFor(c.address);
    ASSERT_TRUE(setup.has_value());
    EXPECT_EQ(setup->domain, c.domain);

    const std::string mozilla = MozillaAutoconfig(*setup);
    EXPECT_EQ(Captures(mozilla, "<hostname>([^<]*)</hostname>"),
              std::vector<std::string>(3, c.host))
        << mozilla;
    EXPECT_EQ(Captures(mozilla, "<domain>([^<]*)</domain>"), std::vector<std::string>{c.domain});

    const std::string outlook = OutlookAutodiscover(*setup);
    EXPECT_EQ(Captures(outlook, "<Server>([^<]*)</Server>"), std::vector<std::string>(2, c.host))
        << outlook;

    const std::string apple = AppleMailProfile(*setup, "uuid-1", "uuid-2");
    EXPECT_EQ(
        Captures(apple, "<key>(?:Incoming|Outgoing)MailServerHostName</key>\\s*<string>([^<]*)<"),
        std::vector<std::string>(2, c.host))
        << apple;
  }
  EXPECT_FALSE(VHTTPUserInput::SetupFor("ann@stranger.test").has_value());
}

}  // namespace
