/*
 * Checks CertificateNamesFor on fixed cases. Then it checks CertificateNames on the live domains
 * of the accounts fixture, with the server domain name and mail host name set for the test and
 * restored afterwards.
 */
#include "accounts/VCertificateNames.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "accounts/VAccountsTestFixture.h"
#include "accounts/VDomain.h"
#include "core/VMailHostName.h"
#include "core/VServer.h"

namespace {

using Names = std::vector<std::string>;

TEST(VCertificateNamesTest, MailHostNameThenTheNamesOfEachAskingDomain) {
  struct Case {
    const char* name;
    std::string mailHostName;
    std::vector<VCertificateDomain> domains;
    Names expected;
  };
  // In the third case the mail host name lowers to autoconfig.example.com, which the first domain
  // repeats, and the second domain differs only in case. So just three names remain.
  const Case cases[] = {
      {"no domain asks",
       "mail.example.com",
       {{"example.com", false}, {"other.test", false}},
       {"mail.example.com"}},
      {"the asking domains, in table order",
       "mail.example.com",
       {{"example.com", true}, {"quiet.test", false}, {"other.test", true}},
       {"mail.example.com", "autoconfig.example.com", "autodiscover.example.com",
        "mta-sts.example.com", "autoconfig.other.test", "autodiscover.other.test",
        "mta-sts.other.test"}},
      {"lower case, each name once",
       "AutoConfig.Example.COM",
       {{"Example.com", true}, {"example.COM", true}},
       {"autoconfig.example.com", "autodiscover.example.com", "mta-sts.example.com"}},
      {"a domain without a name adds nothing",
       "mail.example.com",
       {{"", true}},
       {"mail.example.com"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CertificateNamesFor(c.mailHostName, c.domains), c.expected) << c.name;
  }
}

class VCertificateNamesLiveTest : public VAccountsTest {
 protected:
  void SetUp() override {
    // The server domain name is set before the base SetUp starts the accounts layer, and it is
    // restored only after the base TearDown closes it.
    savedDomain_ = ServerDomainName;
    ServerDomainName = "example.com";
    VAccountsTest::SetUp();
  }
  void TearDown() override {
    VAccountsTest::TearDown();
    EXPECT_TRUE(SetMailHostName(""));
    ServerDomainName = savedDomain_;
  }
  static VStatus Ask(std::string_view domain, std::string_view value) {
    const std::shared_ptr<VDomain> found = VDomain::FindDomain(domain);
    // Ask copies the domain's current settings, sets only CertificateNames, and returns what
    // updateOptions reports. So a refused value leaves the domain as it stood, as the checks after
    // "maybe" show.
    VSettings settings = *found->options()->settings;
    settings.addString(value, VDomain::keyCertificateNames);
    return found->updateOptions(settings);
  }

  std::string savedDomain_;
};

// The domains as they stand: "CertificateNames" is NO until a domain's settings say YES, a
// value that is neither is refused, and the main domain goes by the server's domain name.
TEST_F(VCertificateNamesLiveTest, DomainsAskThroughTheirSetting) {
  ASSERT_TRUE(VDomain::CreateDomain("second.test").ok());
  // Before any mail host name is set, the list holds just "example.com" here, and no domain asks
  // yet.
  EXPECT_EQ(CertificateNames(), Names{"example.com"});
  EXPECT_FALSE(VDomain::FindDomain("second.test")->options()->certificateNames);

  ASSERT_TRUE(SetMailHostName("mail.example.com"));
  ASSERT_TRUE(Ask("second.test", "YES").ok());
  // An empty domain name finds the main domain, and lower-case "yes" is taken as YES.
  ASSERT_TRUE(Ask("", "yes").ok());
  EXPECT_FALSE(Ask("second.test", "maybe").ok());
  EXPECT_EQ(CertificateNames(),
            (Names{"mail.example.com", "autoconfig.example.com", "autodiscover.example.com",
                   "mta-sts.example.com", "autoconfig.second.test", "autodiscover.second.test",
                   "mta-sts.second.test"}));
  // Turning the main domain off drops its three names but keeps the mail host name at the front.
  ASSERT_TRUE(Ask("", "NO").ok());
  EXPECT_EQ(CertificateNames(), (Names{"mail.example.com", "autoconfig.second.test",
                                       "autodiscover.second.test", "mta-sts.second.test"}));
}

}  // namespace
