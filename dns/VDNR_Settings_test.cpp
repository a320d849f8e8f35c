// The resolver's settings: its keys of the main settings, applied one by one.

#include "dns/VDNR.h"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/VGeneralSettings.h"
#include "core/VSettings.h"
#include "dns/VDNRTestSupport.h"

namespace {

using namespace dnrtest;

// Each case sets a single key. A refused case must leave the written settings and the server list
// exactly as they were just before it. The cases run in order, so the last accepted value of each
// key remains at the end.
TEST(VDNRSettingsTest, KeysAreAppliedOneByOne) {
  struct Case {
    const char* what;
    const char* key;
    VSettingsValue value;
    bool accepted;
  };
  // A log level of 6 is above the range. A time-out of 0 or 11m is outside the limits. Servers
  // without a port get 53, as the list checked below shows.
  const Case cases[] = {
      {"log level", "DNRLogLevel", "5", true},
      {"log level too high", "DNRLogLevel", "6", false},
      {"time-out", "DNSTimeout", "2m", true},
      {"time-out of zero", "DNSTimeout", "0", false},
      {"time-out too long", "DNSTimeout", "11m", false},
      {"servers", "DNSServers",
       VSettingsArray{"127.0.0.1:5353", "192.0.2.1", "[::1]:5353", "2001:db8::53"}, true},
      {"servers in one text", "DNSServers", "127.0.0.1:5353, 192.0.2.1 [::1]:5353,2001:db8::53",
       true},
      {"a bad server spoils the list", "DNSServers", VSettingsArray{"127.0.0.1", "nowhere"}, false},
      {"a dictionary is no list", "DNSServers", VSettings(), false},
  };
  for (const Case& c : cases) {
    // The before-state is taken inside the loop, so each refusal is compared with the state left
    // by the case just run.
    VSettings before;
    VDNR::getSettings(before);
    const std::vector<VDNSServer> serversBefore = VDNR::servers();
    VSettings settings;
    settings.set(c.key, c.value);
    EXPECT_EQ(VDNR::setSettings(settings), c.accepted) << c.what;
    VSettings after;
    VDNR::getSettings(after);
    if (!c.accepted) {
      EXPECT_EQ(after, before) << c.what;
      EXPECT_EQ(VDNR::servers(), serversBefore) << c.what;
    }
  }
  // The accepted values, as written back.
  VSettings now;
  VDNR::getSettings(now);
  EXPECT_EQ(*now.find("DNRLogLevel")->asString(), "5");
  EXPECT_EQ(*now.find("DNSTimeout")->asString(), "2m");
  EXPECT_EQ(VDNR::attemptTimeout(), std::chrono::minutes(2));
  // Servers are written back as given: with a port only when one was set.
  const VSettingsArray expected{"127.0.0.1:5353", "192.0.2.1", "[::1]:5353", "2001:db8::53"};
  EXPECT_EQ(*now.find("DNSServers")->asArray(), expected);
  EXPECT_EQ(VDNR::servers(), (std::vector<VDNSServer>{{*VIPAddress::Parse("127.0.0.1"), 5353},
                                                      {*VIPAddress::Parse("192.0.2.1"), 53},
                                                      {*VIPAddress::Parse("::1"), 5353},
                                                      {*VIPAddress::Parse("2001:db8::53"), 53}}));

  // An empty list gives the choice back to the system configuration.
  VSettings reset = ServerSettings({});
  reset.addInt(VDNR::kDefaultLogLevel, VDNR::keyDNRLogLevel);
  reset.addTimeDelta(VDNR::kDefaultTimeoutSeconds, VDNR::keyDNSTimeout);
  EXPECT_TRUE(VDNR::setSettings(reset));
  VSettings cleared;
  VDNR::getSettings(cleared);
  EXPECT_FALSE(cleared.contains("DNSServers"));
  EXPECT_EQ(VDNR::attemptTimeout(), std::chrono::seconds(50));
}

// The resolver's keys travel with the main settings once it has started.
TEST_F(VDNRTest, KeysTravelWithTheMainSettings) {
  // Applying the main settings reaches the resolver's keys. Composing them back includes the
  // time-out even though this test did not set it.
  VSettings main;
  main.set("DNSServers", VSettingsArray{"127.0.0.1:1053"});
  main.addInt(4, VDNR::keyDNRLogLevel);
  VGeneralSettings::applySettings(main);
  EXPECT_EQ(VDNR::servers(),
            (std::vector<VDNSServer>{{VIPAddress::FromIPv4(Address(127, 0, 0, 1)), 1053}}));
  EXPECT_EQ(VDNR::logLevel(), 4);

  const std::optional<VSettings> composed = GetServerSettings();
  ASSERT_TRUE(composed.has_value());
  ASSERT_TRUE(composed->contains("DNSServers"));
  EXPECT_EQ(*composed->find("DNSServers")->asArray(), VSettingsArray{"127.0.0.1:1053"});
  EXPECT_EQ(*composed->find("DNRLogLevel")->asString(), "4");
  EXPECT_TRUE(composed->contains("DNSTimeout"));
}

}  // namespace
