#include "accounts/VDomain.h"

#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

#include "accounts/VAccountsTestFixture.h"
#include "accounts/VDomainSigner.h"
#include "core/VFiles.h"

namespace {

class VDomainDKIMTest : public VAccountsTest {
 protected:
  static int Mode(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? static_cast<int>(info.st_mode & 07777) : -1;
  }
  static std::vector<std::string> Selectors(std::string_view domain) {
    return VDomain::FindDomain(domain)->options()->dkimSelectors;
  }
  static VStatus Set(std::string_view domain, std::string_view key, std::string_view value) {
    const std::shared_ptr<VDomain> found = VDomain::FindDomain(domain);
    VSettings settings = *found->options()->settings;
    settings.addString(value, key);
    return found->updateOptions(settings);
  }
};

using Strings = std::vector<std::string>;

TEST_F(VDomainDKIMTest, NewDomainsAndTheMainDomainGetAKeyOnlyTheServerReads) {
  ASSERT_TRUE(VDomain::CreateDomain("signed.test").ok());
  EXPECT_EQ(Mode(base_.file("Domains/signed.test/zelmora.dkim")), 0600);
  EXPECT_EQ(Selectors("signed.test"), Strings{"zelmora"});
  // The main domain (and any older domain) gets its key at the next start; a domain whose
  // administrator chose no selectors is left alone.
  ASSERT_TRUE(VDomain::CreateDomain("chosen.test").ok());
  ASSERT_TRUE(Set("chosen.test", VDomain::keyDKIMSelectors, "").ok());
  ASSERT_EQ(::unlink(base_.file("Domains/chosen.test/zelmora.dkim").c_str()), 0);
  EXPECT_FALSE(base_.exists("Accounts/zelmora.dkim"));
  VDomain::MakeMissingDKIMKeys();
  EXPECT_EQ(Mode(base_.file("Accounts/zelmora.dkim")), 0600);
  EXPECT_EQ(Selectors(""), Strings{"zelmora"});
  EXPECT_FALSE(base_.exists("Domains/chosen.test/zelmora.dkim"));
  EXPECT_TRUE(Selectors("chosen.test").empty());
}

TEST_F(VDomainDKIMTest, KeygenAddsActiveSelectorsAndRefusesWhatItCannotMake) {
  const auto inactive = VDomain::GenerateDKIMKey("", "ed1", VDKIMAlgorithm::kEd25519, true);
  ASSERT_TRUE(inactive.ok()) << inactive.status().text();
  EXPECT_TRUE(inactive.value().starts_with("v=DKIM1; k=ed25519; p=")) << inactive.value();
  EXPECT_EQ(Mode(base_.file("Accounts/ed1.dkim")), 0600);
  EXPECT_TRUE(Selectors("").empty());
  ASSERT_TRUE(VDomain::GenerateDKIMKey("example.com", "R2", VDKIMAlgorithm::kRSA, false).ok());
  ASSERT_TRUE(Set("", VDomain::keyDKIMSelectors, "r2, ed1").ok());
  EXPECT_EQ(Selectors(""), (Strings{"r2", "ed1"}));
  ASSERT_TRUE(VDomain::GenerateDKIMKey("", "ed3", VDKIMAlgorithm::kEd25519, false).ok());
  EXPECT_EQ(Selectors(""), (Strings{"r2", "ed1", "ed3"}));

  EXPECT_EQ(VDomain::GenerateDKIMKey("", "ed1", VDKIMAlgorithm::kRSA, false).status().text(),
            "the selector has a key already");
  EXPECT_EQ(VDomain::GenerateDKIMKey("", "a/b", VDKIMAlgorithm::kRSA, false).status().text(),
            "illegal selector");
  EXPECT_EQ(
      VDomain::GenerateDKIMKey("nowhere.test", "s", VDKIMAlgorithm::kRSA, false).status().text(),
      "unknown domain");
}

TEST_F(VDomainDKIMTest, SettingsAreCheckedWhereTheyAreWritten) {
  EXPECT_FALSE(Set("", VDomain::keyDKIMSelectors, "good bad/one").ok());
  EXPECT_FALSE(Set("", VDomain::keyDKIMSelectors, ".dot").ok());
  EXPECT_FALSE(Set("", VDomain::keyDKIMSign, "maybe").ok());
  EXPECT_TRUE(VDomain::MainDomain()->options()->dkimSign);
  ASSERT_TRUE(Set("", VDomain::keyDKIMSign, "NO").ok());
  EXPECT_FALSE(VDomain::MainDomain()->options()->dkimSign);
  EXPECT_TRUE(CheckSettingValue(VDomain::ruleDKIMSign, "YES").ok());
  EXPECT_FALSE(CheckSettingValue(VDomain::ruleDKIMSign, "perhaps").ok());
}

TEST_F(VDomainDKIMTest, FromDomainTakesOneAddressOnly) {
  const std::pair<const char*, const char*> cases[] = {
      {"From: Ann <ann@Example.COM>\r\n\r\n", "example.com"},
      {"Subject: x\r\nfrom:\r\n  ann@example.com\r\n\r\n", "example.com"},
      {"From: \"Ann, Doe\" <ann@example.com>\r\n", "example.com"},
      {"From: ann@example.com (Ann)\r\n", "example.com"},
      {"To: ann@example.com\r\n\r\n", ""},
      {"From: ann@example.com\r\nFrom: bob@example.com\r\n\r\n", ""},
      {"From: ann@example.com, bob@other.test\r\n\r\n", ""},
      {"From: ann\r\n\r\n", ""},
      {"From: <>\r\n\r\n", ""},
      // The domain readers show: a source route is no domain of the address, nothing folds.
      {"From: CEO <@evil.test:ceo@example.com>\r\n\r\n", "example.com"},
      {"From: ceo%example.com@evil.test\r\n\r\n", "evil.test"},
      {"From: ann@example.com,\r\n\r\n", "example.com"},
      {"From: Team: ann@example.com;\r\n\r\n", ""},
  };
  for (const auto& [block, domain] : cases) {
    EXPECT_EQ(VDomainSigner::FromDomain(block), domain) << block;
  }
}

TEST_F(VDomainDKIMTest, SignerSignsOurDomainsWithEveryActiveKey) {
  ASSERT_TRUE(VDomain::GenerateDKIMKey("", "r1", VDKIMAlgorithm::kRSA, false).ok());
  ASSERT_TRUE(VDomain::GenerateDKIMKey("", "e1", VDKIMAlgorithm::kEd25519, false).ok());
  VDomainSigner signer([] { return std::int64_t{1800000000}; });
  const std::string ours = "From: ann@EXAMPLE.com\r\nSubject: hi\r\n\r\n";
  std::unique_ptr<VMessageSignature> signature = signer.startSignature(ours);
  ASSERT_NE(signature, nullptr);
  std::string fields = signature->placeholder();
  std::erase_if(fields, [](char c) { return c == ' ' || c == '\r' || c == '\n'; });
  EXPECT_NE(fields.find("d=example.com;s=r1;t=1800000000;"), std::string::npos) << fields;
  EXPECT_NE(fields.find("a=ed25519-sha256;c=relaxed/relaxed;d=example.com;s=e1;"),
            std::string::npos);
  signature->addBody("body\r\n");
  const VResult<std::string> done = signature->finish();
  ASSERT_TRUE(done.ok());
  EXPECT_EQ(done.value().size(), signature->placeholder().size());

  EXPECT_EQ(signer.startSignature("From: ann@stranger.test\r\n\r\n"), nullptr);
  // A selector whose key file is gone signs no more; the others go on.
  ASSERT_EQ(::unlink(base_.file("Accounts/r1.dkim").c_str()), 0);
  signature = signer.startSignature(ours);
  ASSERT_NE(signature, nullptr);
  EXPECT_EQ(signature->placeholder().find("s=r1"), std::string::npos);
  ASSERT_TRUE(Set("", VDomain::keyDKIMSign, "NO").ok());
  EXPECT_EQ(signer.startSignature(ours), nullptr);
}

}  // namespace
