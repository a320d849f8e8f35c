/*
 * Tests that setURL keeps plain http addresses exactly as given and refuses other schemes, empty
 * hosts, bad ports and spaces, and that a post to a port with no listener fails with a connect
 * error.
 */
#include "filter/VSpamLearner.h"

#include <gtest/gtest.h>

namespace {

TEST(VSpamLearner, OnlyPlainHTTPAddressesAreTaken) {
  for (const char* good : {"http://127.0.0.1:11334", "http://localhost", "http://[::1]:11334/",
                           "http://127.0.0.1:11334/rspamd"}) {
    EXPECT_TRUE(VSpamLearner::setURL(good).ok()) << good;
    EXPECT_EQ(VSpamLearner::url(), good);
  }
  for (const char* bad : {"https://127.0.0.1:11334", "127.0.0.1:11334", "http://", "http://h:x",
                          "http://h:11334/a b", "ftp://h"}) {
    EXPECT_FALSE(VSpamLearner::setURL(bad).ok()) << bad;
  }
  // Setting the URL back to empty leaves the process-wide learner disabled for later tests.
  ASSERT_TRUE(VSpamLearner::setURL("").ok());
  EXPECT_FALSE(VSpamLearner::enabled());
}

TEST(VSpamLearner, AReportToNowhereFailsWithAReason) {
  // Port 9 on loopback: nothing listens there in the test machines.
  const VStatus sent = VSpamLearner::post("http://127.0.0.1:9", true, "Subject: x\r\n\r\n");
  ASSERT_FALSE(sent.ok());
  EXPECT_NE(sent.text().find("connect"), std::string::npos) << sent.text();
}

}  // namespace
