#include "accounts/VDomain.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "accounts/VAccount.h"
#include "accounts/VAccountsTestFixture.h"

namespace {

using VDomainTest = VAccountsTest;

TEST_F(VDomainTest, StartUpCreatesTheFoldersAndThePostmaster) {
  EXPECT_TRUE(std::filesystem::is_directory(base_.file("Accounts")));
  EXPECT_TRUE(std::filesystem::is_directory(base_.file("Domains")));
  EXPECT_TRUE(base_.exists("Accounts/DOMAIN.settings"));
  EXPECT_TRUE(std::filesystem::is_directory(mainEntry("postmaster")));
  EXPECT_TRUE(base_.exists("Accounts/postmaster.macnt/INBOX.mbox"));
  ASSERT_EQ(VDomain::AllDomains().size(), 1u);
  EXPECT_TRUE(VDomain::MainDomain()->isMain());
}

TEST_F(VDomainTest, FindDomainByNameIgnoresCase) {
  ASSERT_TRUE(VDomain::CreateDomain("Second.org").ok());
  const std::shared_ptr<VDomain> main = VDomain::MainDomain();
  EXPECT_EQ(VDomain::FindDomain(""), main);
  EXPECT_EQ(VDomain::FindDomain("EXAMPLE.com"), main);
  const std::shared_ptr<VDomain> second = VDomain::FindDomain("second.ORG");
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->name(), "Second.org");  // as created
  EXPECT_TRUE(std::filesystem::is_directory(base_.file("Domains/Second.org")));
  EXPECT_EQ(VDomain::FindDomain("third.org"), nullptr);
}

struct AdminCase {
  const char* what;
  std::function<VStatus()> action;
  const char* error;  // nullptr: succeeds
};

TEST_F(VDomainTest, DomainAdministrationAndItsErrors) {
  ASSERT_TRUE(VDomain::CreateDomain("one.org").ok());
  const AdminCase cases[] = {
      {"create invalid", [] { return VDomain::CreateDomain(".x"); }, "illegal name for a domain"},
      {"create with blank", [] { return VDomain::CreateDomain("a b"); },
       "illegal name for a domain"},
      {"create existing", [] { return VDomain::CreateDomain("ONE.org"); },
       "domain with this name already exists"},
      {"create server's own", [] { return VDomain::CreateDomain("Example.COM"); },
       "domain with this name already exists"},
      {"rename invalid", [] { return VDomain::RenameDomain("one.org", "../x"); },
       "illegal name for a domain"},
      {"rename onto existing", [] { return VDomain::RenameDomain("one.org", "example.com"); },
       "domain with this name already exists"},
      {"rename unknown", [] { return VDomain::RenameDomain("none.org", "new.org"); },
       "unknown secondary domain name"},
      {"rename main", [] { return VDomain::RenameDomain("", "new.org"); },
       "illegal name for a domain"},
      {"remove main", [] { return VDomain::RemoveDomain("example.com", false); },
       "unknown secondary domain name"},
      {"remove unknown", [] { return VDomain::RemoveDomain("none.org", false); },
       "unknown secondary domain name"},
      {"remove invalid", [] { return VDomain::RemoveDomain("a/b", false); },
       "illegal name for a domain"},
      {"rename", [] { return VDomain::RenameDomain("one.org", "two.org"); }, nullptr},
      {"remove", [] { return VDomain::RemoveDomain("TWO.org", true); }, nullptr},
  };
  for (const AdminCase& c : cases) {
    const VStatus status = c.action();
    if (c.error == nullptr) {
      EXPECT_TRUE(status.ok()) << c.what << ": " << status.text();
    } else {
      ASSERT_FALSE(status.ok()) << c.what;
      EXPECT_EQ(status.text(), c.error) << c.what;
    }
  }
  EXPECT_FALSE(base_.exists("Domains/one.org"));
  EXPECT_FALSE(base_.exists("Domains/two.org"));
  EXPECT_TRUE(base_.exists("Accounts/postmaster.macnt"));  // the main domain is untouched
  EXPECT_EQ(VDomain::AllDomains().size(), 1u);
}

TEST_F(VDomainTest, RenamedDomainKeepsItsAccountsAndSettings) {
  ASSERT_TRUE(VDomain::CreateDomain("old.org").ok());
  VSettings settings;
  settings.addString("Discarded", VDomain::keyMailToUnknown);
  ASSERT_TRUE(VDomain::FindDomain("old.org")->updateOptions(settings).ok());
  ASSERT_TRUE(VDomain::FindDomain("old.org")->createAccount("ann", "mbox").ok());
  ASSERT_TRUE(VDomain::RenameDomain("old.org", "new.org").ok());
  EXPECT_EQ(VDomain::FindDomain("old.org"), nullptr);
  const std::shared_ptr<VDomain> renamed = VDomain::FindDomain("new.org");
  ASSERT_NE(renamed, nullptr);
  EXPECT_TRUE(renamed->accountExists("ann"));
  EXPECT_EQ(renamed->options()->actionForUnknown, VDomain::UnknownAction::kDiscarded);
}

TEST_F(VDomainTest, RemoveEmptyOnlyCountsAccountEntriesNotOtherFiles) {
  ASSERT_TRUE(VDomain::CreateDomain("d.org").ok());
  base_.write("Domains/d.org/notes.txt", "not an account");
  EXPECT_TRUE(VDomain::RemoveDomain("d.org", true).ok());
  EXPECT_FALSE(base_.exists("Domains/d.org"));

  ASSERT_TRUE(VDomain::CreateDomain("e.org").ok());
  ASSERT_TRUE(VDomain::FindDomain("e.org")->createAccount("bob", "macnt").ok());
  const VStatus refused = VDomain::RemoveDomain("e.org", true);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.text(), "domain not empty");
  EXPECT_TRUE(VDomain::RemoveDomain("e.org", false).ok());
}

TEST_F(VDomainTest, DomainWithOpenAccountsCannotBeRenamedOrRemoved) {
  ASSERT_TRUE(VDomain::CreateDomain("busy.org").ok());
  ASSERT_TRUE(VDomain::FindDomain("busy.org")->createAccount("amy", "macnt").ok());
  VAccountHandle amy = open("amy@busy.org");
  ASSERT_TRUE(amy);
  for (const VStatus& status :
       {VDomain::RenameDomain("busy.org", "idle.org"), VDomain::RemoveDomain("busy.org", false)}) {
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.text(), "some domain accounts are open");
  }
  amy.reset();
  EXPECT_TRUE(VDomain::RemoveDomain("busy.org", false).ok());
}

TEST_F(VDomainTest, ListDomainsFiltersAndCounts) {
  for (const char* name : {"alpha.org", "beta.org", "alphabet.net"}) {
    ASSERT_TRUE(VDomain::CreateDomain(name).ok());
  }
  std::int32_t total = 0;
  EXPECT_EQ(VDomain::ListDomains("ALPHA", total),
            (std::vector<std::string>{"alpha.org", "alphabet.net"}));
  EXPECT_EQ(total, 3);
  EXPECT_EQ(VDomain::ListDomains("", total).size(), 3u);
}

TEST_F(VDomainTest, SecondaryDomainsAreFoundAgainAtStartUp) {
  ASSERT_TRUE(VDomain::CreateDomain("kept.org").ok());
  base_.write("Domains/.hidden/DOMAIN.settings", "{}");  // not a domain name
  base_.write("Domains/file.org", "a file, not a folder");
  VAccount::Close();
  ASSERT_TRUE(VAccount::Init(base_.string(), "example.com").ok());
  const std::vector<std::shared_ptr<VDomain>> domains = VDomain::AllDomains();
  ASSERT_EQ(domains.size(), 2u);
  EXPECT_TRUE(domains[0]->isMain());
  EXPECT_EQ(domains[1]->name(), "kept.org");
}

TEST_F(VDomainTest, DamagedDomainSettingsAreMovedAsideNotOverwritten) {
  ASSERT_TRUE(VDomain::CreateDomain("bad.org").ok());
  VAccount::Close();
  base_.write("Domains/bad.org/DOMAIN.settings", "{ MailToAll = \"Distributed\"; ");
  ASSERT_TRUE(VAccount::Init(base_.string(), "example.com").ok());
  const std::shared_ptr<VDomain> domain = VDomain::FindDomain("bad.org");
  ASSERT_NE(domain, nullptr);
  EXPECT_EQ(domain->options()->actionForAll, VDomain::AllAction::kRejected);
  EXPECT_EQ(base_.read("Domains/bad.org/DOMAIN.settings.bad"), "{ MailToAll = \"Distributed\"; ");
  EXPECT_FALSE(base_.exists("Domains/bad.org/DOMAIN.settings"));
  bool logged = false;
  for (const VCapturingLog::Line& line : log_.lines()) {
    logged |= line.level == 0 && line.source == "DOMAIN" && line.lineName == "bad.org";
  }
  EXPECT_TRUE(logged);
}

struct OptionsCase {
  const char* text;  // property list of DOMAIN.settings
  bool accepted;
  std::int32_t accountsLogLevel;
  VDomain::UnknownAction unknown;
  VDomain::AllAction all;
};

TEST_F(VDomainTest, OptionsAreReadWithTheirLimits) {
  using U = VDomain::UnknownAction;
  using A = VDomain::AllAction;
  const OptionsCase cases[] = {
      {"{}", true, 3, U::kRejected, A::kRejected},
      {"{AccountsLogLevel = 5; MailToUnknown = \"rerouted TO\"; MailToAll = distributed;}", true, 5,
       U::kReroutedTo, A::kDistributed},
      {"{MailToUnknown = \"Accepted and Bounced\"; MailToAll = \"Distributed for Clients "
       "Only\";}",
       true, 3, U::kAcceptedAndBounced, A::kDistributedForClientsOnly},
      {"{MailToUnknown = \"\"; MailToAll = \"\";}", true, 3, U::kRejected, A::kRejected},
      {"{AccountsLogLevel = 6;}", false, 0, U::kRejected, A::kRejected},
      {"{MailToUnknown = Bounced;}", false, 0, U::kRejected, A::kRejected},
      {"{MailToAll = (Distributed);}", false, 0, U::kRejected, A::kRejected},
  };
  const std::shared_ptr<VDomain> main = VDomain::MainDomain();
  for (const OptionsCase& c : cases) {
    std::optional<VSettings> settings;
    base_.write("case.settings", c.text);
    settings = ReadSettingsFile(base_.file("case.settings"));
    ASSERT_TRUE(settings) << c.text;
    const std::shared_ptr<const VDomain::Options> before = main->options();
    const VStatus status = main->updateOptions(*settings);
    EXPECT_EQ(status.ok(), c.accepted) << c.text;
    if (!c.accepted) {
      EXPECT_EQ(main->options(), before) << c.text;  // nothing changes
      continue;
    }
    EXPECT_EQ(main->options()->accountsLogLevel, c.accountsLogLevel) << c.text;
    EXPECT_EQ(main->options()->actionForUnknown, c.unknown) << c.text;
    EXPECT_EQ(main->options()->actionForAll, c.all) << c.text;
    EXPECT_EQ(ReadSettingsFile(base_.file("Accounts/DOMAIN.settings")), settings) << c.text;
  }
}

// A domain's TLS and DMARC reports go to one of its own addresses (stored in lower case);
// anything else is refused whole.
TEST_F(VDomainTest, TLSReportAddressIsAnAddressOfTheDomain) {
  ASSERT_TRUE(VDomain::CreateDomain("other.org").ok());
  const struct {
    const char* domain;
    const char* address;
    const char* stored;  // nullptr: refused
  } cases[] = {
      {"", "TLS@Example.com", "tls@example.com"},
      {"", "", ""},
      {"other.org", "reports@other.org", "reports@other.org"},
      {"", "tls@other.org", nullptr},
      {"other.org", "reports@example.com", nullptr},
      {"", "tls", nullptr},
      {"", "@example.com", nullptr},
      {"", "tls@", nullptr},
      {"", "a b@example.com", nullptr},
      {"", "tls@example.com, x@example.com", nullptr},
  };
  const struct {
    const char* key;
    std::string VDomain::Options::*address;
  } keys[] = {{VDomain::keyTLSReportAddress, &VDomain::Options::tlsReportAddress},
              {VDomain::keyDMARCReportAddress, &VDomain::Options::dmarcReportAddress}};
  for (const auto& key : keys) {
    for (const auto& c : cases) {
      const std::shared_ptr<VDomain> domain = VDomain::FindDomain(c.domain);
      ASSERT_NE(domain, nullptr) << c.domain;
      VSettings settings = *domain->options()->settings;
      settings.addString(c.address, key.key);
      const std::string before = (*domain->options()).*key.address;
      const VStatus status = domain->updateOptions(settings);
      EXPECT_EQ(status.ok(), c.stored != nullptr) << key.key << " " << c.address;
      EXPECT_EQ((*domain->options()).*key.address, c.stored ? c.stored : before)
          << key.key << " " << c.address;
      if (status.text().find("must be an address") != std::string::npos) {
        EXPECT_EQ(status.text().find(key.key), 0u) << status.text();  // names the setting
      }
    }
  }
}

TEST_F(VDomainTest, AccountAdministrationAndItsErrors) {
  const std::shared_ptr<VDomain> main = VDomain::MainDomain();
  ASSERT_TRUE(main->createAccount("Ann", "macnt").ok());
  ASSERT_TRUE(main->createAccount("bob", "mbox").ok());
  VAccountHandle held = open("bob");
  const AdminCase cases[] = {
      {"create invalid", [&] { return main->createAccount("domain", "macnt"); },
       "illegal name for an account"},
      {"create existing other case", [&] { return main->createAccount("ANN", "mbox"); },
       "account with this name already exists"},
      {"create unknown type", [&] { return main->createAccount("cid", "exe"); },
       "unknown account type"},
      {"create path type", [&] { return main->createAccount("cid", "macnt/../x"); },
       "unknown account type"},
      {"rename invalid", [&] { return main->renameAccount("ann", ".x"); },
       "illegal name for an account"},
      {"rename open", [&] { return main->renameAccount("BOB", "robert"); }, "account is in use"},
      {"rename unknown", [&] { return main->renameAccount("zed", "zack"); },
       "unknown user account"},
      {"rename onto existing", [&] { return main->renameAccount("ann", "bob"); },
       "account with this name already exists"},
      {"remove invalid", [&] { return main->removeAccount("a b"); }, "illegal name for an account"},
      {"remove open", [&] { return main->removeAccount("bob"); }, "account is in use"},
      {"remove unknown", [&] { return main->removeAccount("zed"); }, "unknown user account"},
      {"rename folder account", [&] { return main->renameAccount("ann", "anna"); }, nullptr},
      {"remove folder account", [&] { return main->removeAccount("ANNA"); }, nullptr},
  };
  for (const AdminCase& c : cases) {
    const VStatus status = c.action();
    if (c.error == nullptr) {
      EXPECT_TRUE(status.ok()) << c.what << ": " << status.text();
    } else {
      ASSERT_FALSE(status.ok()) << c.what;
      EXPECT_EQ(status.text(), c.error) << c.what;
    }
  }
  EXPECT_FALSE(base_.exists("Accounts/ann.macnt"));
  EXPECT_FALSE(base_.exists("Accounts/anna.macnt"));
  EXPECT_FALSE(base_.exists("Accounts/cid.macnt"));
  held.reset();
}

TEST_F(VDomainTest, TextMailboxAccountMovesItsServiceFilesWithIt) {
  const std::shared_ptr<VDomain> main = VDomain::MainDomain();
  ASSERT_TRUE(main->createAccount("tom", "mbox").ok());
  EXPECT_TRUE(base_.exists("Accounts/tom.mbox"));
  EXPECT_TRUE(base_.exists("Accounts/tom.info"));
  ASSERT_TRUE(main->renameAccount("tom", "tim").ok());
  EXPECT_FALSE(base_.exists("Accounts/tom.mbox"));
  EXPECT_FALSE(base_.exists("Accounts/tom.info"));
  EXPECT_TRUE(base_.exists("Accounts/tim.mbox"));
  EXPECT_TRUE(base_.exists("Accounts/tim.info"));
  // The settings file of this account was never written: removal still completes.
  ASSERT_TRUE(main->removeAccount("tim").ok());
  EXPECT_FALSE(base_.exists("Accounts/tim.mbox"));
  EXPECT_FALSE(base_.exists("Accounts/tim.info"));
}

TEST_F(VDomainTest, ListAccountsSeesOnlyAccountEntries) {
  const std::shared_ptr<VDomain> main = VDomain::MainDomain();
  ASSERT_TRUE(main->createAccount("carol", "macnt").ok());
  ASSERT_TRUE(main->createAccount("dave", "mbox").ok());
  base_.write("Accounts/readme.txt", "x");
  std::int32_t count = 100;
  std::vector<VAccountListEntry> all = main->listAccounts("", count, true);
  EXPECT_EQ(count, 3);  // postmaster, carol, dave
  ASSERT_EQ(all.size(), 3u);
  for (const VAccountListEntry& entry : all) {
    ASSERT_TRUE(entry.info) << entry.fileName;
    EXPECT_TRUE(entry.info->contains(VAccount::keyStorageUsed)) << entry.fileName;
  }
  count = 100;
  std::vector<VAccountListEntry> filtered = main->listAccounts("AV", count, false);
  ASSERT_EQ(filtered.size(), 1u);
  EXPECT_EQ(filtered[0].fileName, "dave.mbox");
  EXPECT_EQ(filtered[0].name, "dave");
  EXPECT_EQ(count, 3);
  count = 1;
  EXPECT_EQ(main->listAccounts("", count, false).size(), 1u);
}

TEST_F(VDomainTest, LookupsRefuseNamesThatFailTheNameRule) {
  const std::shared_ptr<VDomain> main = VDomain::MainDomain();
  base_.write("secret.mbox", "outside the domain");
  for (const char* name : {"../secret", "..", "", "postmaster/../postmaster", "DOMAIN"}) {
    EXPECT_FALSE(main->accountExists(name)) << name;
    EXPECT_FALSE(main->findAccountFile(name, nullptr)) << name;
  }
  EXPECT_TRUE(main->accountExists("PostMaster"));
}

TEST_F(VDomainTest, LoginNamesSelectTheDomain) {
  resolverTable()["side.org"] = {0x0a000002};
  ASSERT_TRUE(VDomain::CreateDomain("side.org").ok());
  const std::shared_ptr<VDomain> side = VDomain::FindDomain("side.org");
  ASSERT_TRUE(side->createAccount("joe", "macnt").ok());
  ASSERT_TRUE(VDomain::MainDomain()->createAccount("joe", "macnt").ok());

  VAccountHandle atSide = open("joe@SIDE.org");
  VAccountHandle percentSide = open("JOE%side.org");
  ASSERT_TRUE(atSide && percentSide);
  EXPECT_EQ(atSide.get(), percentSide.get());
  EXPECT_EQ(&atSide->inDomain(), side.get());

  VAccountHandle atMain = open("joe@example.COM");
  VAccountHandle bare = open("joe");
  ASSERT_TRUE(atMain && bare);
  EXPECT_EQ(atMain.get(), bare.get());
  EXPECT_TRUE(atMain->inDomain().isMain());

  const VIPAddress sideAddress = VIPAddress::FromIPv4(0x0a000002);
  const VIPAddress otherAddress = VIPAddress::FromIPv4(0x0a000009);
  const VIPAddress ipv6Address = *VIPAddress::Parse("2001:db8::2");
  VResult<VAccountHandle> viaSide = VDomain::OpenAccount("joe", &sideAddress);
  VResult<VAccountHandle> viaOther = VDomain::OpenAccount("joe", &otherAddress);
  ASSERT_TRUE(viaSide.ok() && viaOther.ok());
  EXPECT_EQ(viaSide.value().get(), atSide.get());
  EXPECT_EQ(viaOther.value().get(), atMain.get());
  // A client that reached an IPv6 address of this machine logs in to the main domain.
  VResult<VAccountHandle> viaIPv6 = VDomain::OpenAccount("joe", &ipv6Address);
  ASSERT_TRUE(viaIPv6.ok());
  EXPECT_EQ(viaIPv6.value().get(), atMain.get());

  struct Refusal {
    std::string login;
    const char* error;
  };
  const Refusal refusals[] = {
      {"joe@nowhere.org", "unknown secondary domain name"},
      {"a@joe@side.org", "illegal name for an account"},
      {std::string(49, 'j') + "@side.org", "illegal name for an account"},
      {"nobody@side.org", "unknown user account"},
      {"../joe", "illegal name for an account"},
  };
  for (const Refusal& r : refusals) {
    VResult<VAccountHandle> opened = VDomain::OpenAccount(r.login, nullptr);
    ASSERT_FALSE(opened.ok()) << r.login;
    EXPECT_EQ(opened.status().text(), r.error) << r.login;
  }
}

TEST_F(VDomainTest, DomainAddressesComeFromTheResolver) {
  resolverTable()["multi.org"] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  ASSERT_TRUE(VDomain::CreateDomain("multi.org").ok());
  ASSERT_TRUE(VDomain::CreateDomain("unresolved.org").ok());
  const std::shared_ptr<VDomain> multi = VDomain::FindDomain("multi.org");
  EXPECT_EQ(multi->ipAddresses().size(), 9u);  // at most nine are kept
  EXPECT_EQ(VDomain::FindDomainByIPAddress(VIPAddress::FromIPv4(9)), multi);
  EXPECT_EQ(VDomain::FindDomainByIPAddress(VIPAddress::FromIPv4(10)), nullptr);
  EXPECT_EQ(VDomain::FindDomainByIPAddress(VIPAddress::FromIPv4(kMainAddress)),
            VDomain::MainDomain());
  EXPECT_TRUE(VDomain::FindDomain("unresolved.org")->ipAddresses().empty());
  EXPECT_TRUE(log_.hasFormat("DNS resolving failed: %s"));
}

// A name server that does not answer holds up the creation of its domain, and nothing else:
// opening accounts (delivery, logins), listing and creating other domains go on meanwhile.
TEST_F(VDomainTest, CreatingADomainDoesNotHoldOthersAcrossItsLookup) {
  std::promise<void> answer;
  std::shared_future<void> answered = answer.get_future().share();
  std::atomic<bool> asked{false};
  VDomain::SetAddressHooks(
      VDomain::AddressHooks{[&](std::string_view name) -> VResult<std::vector<std::uint32_t>> {
                              if (name == "slow.org") {
                                asked = true;
                                answered.wait();
                                return std::vector<std::uint32_t>{77};
                              }
                              return VStatus::Error("no such host");
                            },
                            nullptr, nullptr});
  std::future<VStatus> slow =
      std::async(std::launch::async, [] { return VDomain::CreateDomain("slow.org"); });
  while (!asked.load()) {
    std::this_thread::yield();
  }
  // Each on a thread of its own, so that a wait shows as a time-out, not a hung test.
  std::future<bool> others = std::async(std::launch::async, [] {
    VResult<VAccountHandle> opened = VDomain::OpenAccount("postmaster", nullptr);
    const bool created = VDomain::CreateDomain("quick.org").ok();
    std::int32_t total = 0;
    const std::vector<std::string> names = VDomain::ListDomains("", total);
    return opened.ok() && created && total == 1 && names == std::vector<std::string>{"quick.org"};
  });
  const bool done = others.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  answer.set_value();
  EXPECT_TRUE(done) << "waited for the lookup of another domain";
  EXPECT_TRUE(others.get());
  EXPECT_TRUE(slow.get().ok());
  EXPECT_EQ(VDomain::FindDomainByIPAddress(VIPAddress::FromIPv4(77)),
            VDomain::FindDomain("slow.org"));
  EXPECT_EQ(VDomain::CreateDomain("slow.org").text(), "domain with this name already exists");
}

}  // namespace
