#include "accounts/VDNSPublisher.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "accounts/VAccountsTestFixture.h"
#include "accounts/VDomain.h"
#include "dns/VDNSUpdateMessage.h"

namespace {

constexpr std::uint16_t kTXT = 16;
constexpr std::uint16_t kTLSA = 52;
const std::string kKeyA(64, 'a');
const std::string kKeyB = std::string(62, '0') + "1f";

VDomainDNSFacts Facts(std::string domain, std::string host) {
  VDomainDNSFacts facts;
  facts.domain = std::move(domain);
  facts.hostName = std::move(host);
  facts.publicAddress = "192.0.2.7";
  facts.dkim = {{"zelmora", "v=DKIM1; k=ed25519; p=AAAA"},
                {"zelmora-202707", "v=DKIM1; k=ed25519; p=BBBB", true, false},
                {"broken", ""}};
  facts.retiredDKIMSelectors = {"old"};
  facts.mtaSTSPolicyId = "abc";
  facts.tlsReportAddress = "tls@example.test";
  facts.hostKey = kKeyA;
  facts.nextHostKey = kKeyB;
  return facts;
}

// "name TYPE n" per set: n records, or "gone" for a set to withdraw.
std::vector<std::string> Shown(const std::vector<VDNSRRset>& sets) {
  std::vector<std::string> shown;
  for (const VDNSRRset& set : sets) {
    shown.push_back(set.name + " " + set.shown + " " +
                    (set.data.empty() ? "gone" : std::to_string(set.data.size())));
  }
  return shown;
}

TEST(VDNSPublisherTest, PublishesTheRecordsTheServerOwnsAndTheOwnersOnRequest) {
  const VDomainDNSFacts facts = Facts("example.test", "mail.example.test");
  const std::vector<VDNSRecord> records = DomainDNSRecords(facts);
  const std::vector<std::string> kept = {
      "zelmora._domainkey.example.test TXT 1", "zelmora-202707._domainkey.example.test TXT 1",
      "_mta-sts.example.test TXT 1",           "_smtp._tls.example.test TXT 1",
      "_25._tcp.mail.example.test TLSA 2",     "old._domainkey.example.test TXT gone"};
  EXPECT_EQ(Shown(WantedDNSRRsets(records, facts.domain, facts.hostName, {})), kept);
  std::vector<std::string> all =
      Shown(WantedDNSRRsets(records, facts.domain, facts.hostName, {.spf = true, .dmarc = true}));
  EXPECT_EQ(all.front(), "example.test TXT 1");
  EXPECT_NE(std::find(all.begin(), all.end(), "_dmarc.example.test TXT 1"), all.end());
  EXPECT_EQ(all.size(), kept.size() + 2);
  // The host's TLSA records go with the domain whose zone holds the host's name only.
  const VDomainDNSFacts other = Facts("other.test", "mail.example.test");
  for (const VDNSRRset& set :
       WantedDNSRRsets(DomainDNSRecords(other), other.domain, other.hostName, {})) {
    EXPECT_NE(set.type, kTLSA) << set.name;
  }
  // The data is what goes on the wire.
  const std::vector<VDNSRRset> sets = WantedDNSRRsets(records, facts.domain, facts.hostName, {});
  EXPECT_EQ(sets[2].type, kTXT);
  EXPECT_EQ(sets[2].data.front(), TXTRecordData("v=STSv1; id=abc"));
  EXPECT_EQ(sets[4].data.front(), "\3\1\1" + std::string(32, '\xaa'));
}

TEST(VDNSPublisherTest, ChangesOnlyTheSetsThatDiffer) {
  const VDNSRRset one{"a.example.test", kTXT, {"x"}, "TXT"};
  const VDNSRRset two{"b.example.test", kTLSA, {"p", "q"}, "TLSA"};
  const VDNSRRset gone{"c.example.test", kTXT, {}, "TXT"};
  using Found = VResult<std::vector<std::string>>;
  using A = VDNSPublishAction;
  struct Case {
    const char* what;
    VDNSRRset wanted;
    Found found;
    A expected;
  };
  const Case cases[] = {
      {"equal", one, std::vector<std::string>{"x"}, A::kKeep},
      {"missing", one, std::vector<std::string>{}, A::kReplace},
      {"other value", one, std::vector<std::string>{"y"}, A::kReplace},
      {"one more", one, std::vector<std::string>{"x", "y"}, A::kReplace},
      {"unreadable", one, VStatus::Error("DNS update timeout"), A::kReplace},
      {"same set in another order, repeated", two, std::vector<std::string>{"q", "p", "q"},
       A::kKeep},
      {"one of two", two, std::vector<std::string>{"p"}, A::kReplace},
      {"to withdraw, still there", gone, std::vector<std::string>{"z"}, A::kDelete},
      {"to withdraw, gone", gone, std::vector<std::string>{}, A::kKeep},
      {"to withdraw, unreadable", gone, VStatus::Error("refused"), A::kDelete},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PlanDNSPublication({c.wanted}, {c.found}), std::vector<A>{c.expected}) << c.what;
  }
}

TEST(VDNSPublisherTest, TLSADataComesFromItsPresentationForm) {
  EXPECT_EQ(TLSARecordWireData("3 1 1 00ff10"), std::string("\3\1\1\0\xff\x10", 6));
  EXPECT_EQ(TLSARecordWireData("3 1 1 00FF10"), std::string("\3\1\1\0\xff\x10", 6));
  for (const char* bad : {"3 1 1 ", "3 1 1 0", "3 1 1 0g", "2 1 1 00", ""}) {
    EXPECT_FALSE(TLSARecordWireData(bad).has_value()) << bad;
  }
}

using VDNSPublisherDomainTest = VAccountsTest;

// Without a server of its own or in the main settings the publication fails clearly, and the
// domain's last result says so.
TEST_F(VDNSPublisherDomainTest, ADomainWithoutAnUpdateServerGetsAClearFailure) {
  const std::shared_ptr<VDomain> domain = VDomain::MainDomain();
  VSettings settings = *domain->options()->settings;
  settings.addString("YES", VDomain::keyDNSUpdateRecords);
  ASSERT_TRUE(domain->updateOptions(settings).ok());
  const VResult<std::string> published = VDNSPublisher::PublishDomain(*domain, {});
  ASSERT_FALSE(published.ok());
  EXPECT_EQ(published.status().text(),
            "dns: no DNSUpdateServer is set for the domain or in the main settings");
  const std::optional<VDNSPublisher::Result> last = VDNSPublisher::LastResult(*domain);
  ASSERT_TRUE(last.has_value());
  EXPECT_FALSE(last->ok);
  EXPECT_EQ(last->text, published.status().text());
  // A server that is not an address is refused with the domain's settings.
  settings.addString("ns.example.com", VDNSUpdate::keyDNSUpdateServer);
  EXPECT_FALSE(domain->updateOptions(settings).ok());
}

}  // namespace
