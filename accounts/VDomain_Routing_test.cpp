#include "accounts/VDomain.h"

#include <string>

#include <gtest/gtest.h>

#include "accounts/VAccountsTestFixture.h"

namespace {

using Kind = VRouteResult::Kind;

struct RouteCase {
  const char* mailToUnknown;
  const char* mailToAll;
  const char* reroute;  // "MailRerouteAddress"
  std::string localName;
  Kind kind;
  std::string domainAfter;     // the domain buffer afterwards
  std::string localNameAfter;  // the local name buffer afterwards
};

class VDomainRoutingTest : public VAccountsTest {
 protected:
  // Routes `c` in the given domain with its settings; the domain buffer starts as `start`.
  void check(const std::shared_ptr<VDomain>& domain, const RouteCase& c) {
    VSettings settings;
    settings.addString(c.mailToUnknown, VDomain::keyMailToUnknown);
    settings.addString(c.mailToAll, VDomain::keyMailToAll);
    settings.addString(c.reroute, VDomain::keyMailRerouteAddress);
    ASSERT_TRUE(domain->updateOptions(settings).ok());
    std::string domainBuffer = "incoming.example";
    std::string localName = c.localName;
    const VRouteResult result = domain->routeToDomain(domainBuffer, localName);
    const std::string where = std::string(c.mailToUnknown) + "/" + c.mailToAll + " " +
                              c.localName.substr(0, 40) + " in " + domain->name();
    EXPECT_EQ(result.kind(), c.kind) << where;
    if (c.kind == Kind::kError) {
      EXPECT_EQ(result.text(), "account unknown") << where;
      return;
    }
    EXPECT_EQ(domainBuffer, c.domainAfter) << where;
    EXPECT_EQ(localName, c.localNameAfter) << where;
  }
};

TEST_F(VDomainRoutingTest, MainDomainRoutesByTheUnknownAndAllActions) {
  ASSERT_TRUE(VDomain::MainDomain()->createAccount("ann", "macnt").ok());
  const RouteCase cases[] = {
      // An existing account is accepted under every action; the queue is the account name.
      {"Rejected", "Rejected", "", "ann", Kind::kAccepted, "ann", ""},
      {"Discarded", "Distributed", "", "ann", Kind::kAccepted, "ann", ""},
      // Unknown accounts, by each "MailToUnknown" action.
      {"Rejected", "Rejected", "", "zed", Kind::kError, "", ""},
      {"Discarded", "Rejected", "", "zed", Kind::kRouteAgain, "", "null"},
      {"Rerouted to", "Rejected", "boss@other.org", "zed", Kind::kRouteAgain, "", "boss@other.org"},
      {"Rerouted to", "Rejected", "", "zed", Kind::kError, "", ""},
      {"Accepted and Bounced", "Rejected", "", "zed", Kind::kAccepted, "zed", ""},
      {"Accepted and Bounced", "Rejected", "", "*zed", Kind::kError, "", ""},
      {"Accepted and Bounced", "Distributed", "", "*zed", Kind::kError, "", ""},
      // A name that fails the name rule is no account.
      {"Rejected", "Rejected", "", "../ann", Kind::kError, "", ""},
      // "all" and "*", by each "MailToAll" action.
      {"Rejected", "Rejected", "", "all", Kind::kError, "", ""},  // an ordinary unknown name
      {"Discarded", "Rejected", "", "all", Kind::kRouteAgain, "", "null"},
      {"Rejected", "Rejected", "", "*", Kind::kError, "", ""},
      {"Accepted and Bounced", "Rejected", "", "*", Kind::kError, "", ""},
      {"Rejected", "Distributed", "", "all", Kind::kAccepted, "*", ""},
      {"Rejected", "Distributed", "", "*", Kind::kAccepted, "*", ""},
      {"Rejected", "Distributed for Clients Only", "", "all", Kind::kAccepted, "*", ""},
      {"Rejected", "Distributed for Clients Only", "", "*", Kind::kAccepted, "*", ""},
  };
  for (const RouteCase& c : cases) {
    check(VDomain::MainDomain(), c);
  }
}

TEST_F(VDomainRoutingTest, AccountNamedAllIsOrdinaryWhenDistributionIsOff) {
  ASSERT_TRUE(VDomain::MainDomain()->createAccount("all", "mbox").ok());
  check(VDomain::MainDomain(), {"Rejected", "Rejected", "", "all", Kind::kAccepted, "all", ""});
  check(VDomain::MainDomain(), {"Rejected", "Distributed", "", "all", Kind::kAccepted, "*", ""});
}

TEST_F(VDomainRoutingTest, SecondaryDomainQueueNamesCarryTheDomain) {
  ASSERT_TRUE(VDomain::CreateDomain("Side.org").ok());
  const std::shared_ptr<VDomain> side = VDomain::FindDomain("side.org");
  ASSERT_TRUE(side->createAccount("bea", "macnt").ok());
  const std::string longest(254 - 1 - 8, 'x');  // local name, "@" and "Side.org": 254
  const RouteCase cases[] = {
      {"Rejected", "Rejected", "", "bea", Kind::kAccepted, "bea@Side.org", ""},
      {"Rejected", "Distributed", "", "all", Kind::kAccepted, "*@Side.org", ""},
      {"Accepted and Bounced", "Rejected", "", longest, Kind::kAccepted, longest + "@Side.org", ""},
      {"Accepted and Bounced", "Rejected", "", longest + "x", Kind::kError, "", ""},
  };
  for (const RouteCase& c : cases) {
    check(side, c);
  }
}

}  // namespace
