#include "accounts/VDomain.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "accounts/VAccountsTestFixture.h"
#include "core/VGeneralSettings.h"
#include "core/VMailHostName.h"
#include "core/VServer.h"
#include "dns/VDNSRecords.h"

namespace {

class VDomainDNSTest : public VAccountsTest {
 protected:
  void SetUp() override {
    savedDomain_ = ServerDomainName;
    ServerDomainName = "example.com";
    VAccountsTest::SetUp();
    SetMailServicesSource([] {
      return std::vector<VMailService>{{"_submission._tcp", 587}, {"_imaps._tcp", 993}};
    });
    ASSERT_TRUE(VGeneralSettings::setPublicAddress("192.0.2.4"));
  }
  void TearDown() override {
    SetMailServicesSource(nullptr);
    ASSERT_TRUE(VGeneralSettings::setPublicAddress(""));
    VAccountsTest::TearDown();
    EXPECT_TRUE(SetMailHostName(""));
    ServerDomainName = savedDomain_;
  }

  std::string savedDomain_;
};

// Every record that sends mail programs and servers somewhere names MailHostName (the main
// domain's name when it is unset), in lower case, for every domain; the owners stay the
// domains' own names.
TEST_F(VDomainDNSTest, RecordsPointAtMailHostName) {
  ASSERT_TRUE(VDomain::CreateDomain("second.test").ok());
  struct Case {
    std::string configured;
    std::string domain;  // "" for the main domain
    std::string owner;
    std::string host;
  };
  const Case cases[] = {
      {"", "", "example.com", "example.com"},
      {"", "second.test", "second.test", "example.com"},
      {"Mail.Example.com", "", "example.com", "mail.example.com"},
      {"mail.example.com", "second.test", "second.test", "mail.example.com"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.configured + " / " + c.owner);
    ASSERT_TRUE(SetMailHostName(c.configured));
    const std::vector<VDNSRecord> records =
        DomainDNSRecords(VDomain::FindDomain(c.domain)->dnsFacts());
    int pointing = 0;
    for (const VDNSRecord& record : records) {
      SCOPED_TRACE(record.name + " " + record.type);
      switch (record.kind) {
        case VDNSRecordKind::kMX:
          EXPECT_EQ(record.name, c.owner);
          EXPECT_EQ(record.value, c.host);
          ++pointing;
          break;
        case VDNSRecordKind::kSRV:
          EXPECT_TRUE(record.name.ends_with("._tcp." + c.owner));
          EXPECT_EQ(record.value, record.port == 0 ? std::string() : c.host);
          pointing += record.port == 0 ? 0 : 1;
          break;
        case VDNSRecordKind::kAlias:
        case VDNSRecordKind::kPTR:
          EXPECT_EQ(record.value, c.host);
          ++pointing;
          break;
        default:
          EXPECT_EQ(record.value.find(c.host + "."), std::string::npos);
      }
    }
    // MX, the two services offered, autoconfig and autodiscover, the PTR.
    EXPECT_EQ(pointing, 6);
  }
}

}  // namespace
