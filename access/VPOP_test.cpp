/*
 * Tests the POP3 module: settings set and report the listener's channel limit, bad values are
 * refused, the listener serves a session, and a connection beyond the limit gets the busy reply.
 * Each test builds a module on a free loopback port, applies listener settings through
 * setSettings, waits for the listener where it connects, and closes the module at the end.
 */
#include "access/VPOP.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "access/VPOPInput.h"
#include "core/VSettings.h"
#include "net/VNetTestHarness.h"

namespace {

std::unique_ptr<VPOP> MakeModule(std::uint16_t port) {
  return std::make_unique<VPOP>(
      port, [] { return std::make_unique<VPOPInput>(std::chrono::milliseconds(0)); });
}

VSettings ListenerSettings(std::uint16_t port, std::optional<int> channels) {
  VSettings listener;
  listener.addInt(port, VListener::keyPortNumber);
  listener.addString("127.0.0.1", VListener::keyAddress);
  if (channels) {
    listener.addInt(*channels, VListener::keyMaxInputChannels);
  }
  VSettings settings;
  settings.addSubOptions(listener, VPOP::keyListener);
  return settings;
}

TEST(VPOPTest, SettingsSetTheChannelLimitAndRoundTrip) {
  struct Case {
    const char* name;
    bool withListener;
    std::optional<int> channels;
    int expected;
  };
  // With no listener entry, or one without a limit, the module falls back to
  // VPOP::kDefaultChannels; an explicit 7 must come through as 7.
  const Case cases[] = {
      {"no listener entry", false, std::nullopt, VPOP::kDefaultChannels},
      {"listener without a limit", true, std::nullopt, VPOP::kDefaultChannels},
      {"listener with a limit", true, 7, 7},
  };
  for (const Case& c : cases) {
    const std::uint16_t port = nettest::FreeLoopbackPort();
    auto module = MakeModule(port);
    VSettings settings = c.withListener ? ListenerSettings(port, c.channels) : VSettings();
    ASSERT_TRUE(module->setSettings(&settings)) << c.name;
    EXPECT_EQ(module->listener().maxStreams(), c.expected) << c.name;
    // Even when no listener entry was given, the returned settings must hold one, carrying the
    // limit in force; it is read back within 0 to 500.
    const std::optional<VSettings> back = module->getSettings();
    ASSERT_TRUE(back) << c.name;
    const VSettings* listener = nullptr;
    ASSERT_TRUE(back->getSubOptions(listener, VPOP::keyListener) && listener != nullptr) << c.name;
    std::int32_t channels = -1;
    EXPECT_TRUE(listener->getInt(channels, 0, 500, VListener::keyMaxInputChannels));
    EXPECT_EQ(channels, c.expected) << c.name;
    module->close();
  }
}

// Log level 9 is out of range, and a channel limit one above VListener::kMaxChannelLimit is too;
// setSettings must refuse each.
TEST(VPOPTest, RefusesBadValues) {
  auto module = MakeModule(nettest::FreeLoopbackPort());
  VSettings badLevel;
  badLevel.addInt(9, VModule::keyLogLevel);
  EXPECT_FALSE(module->setSettings(&badLevel));
  VSettings badListener =
      ListenerSettings(nettest::FreeLoopbackPort(), VListener::kMaxChannelLimit + 1);
  EXPECT_FALSE(module->setSettings(&badListener));
  module->close();
}

TEST(VPOPTest, ListenerServesPOP3Sessions) {
  const std::uint16_t port = nettest::FreeLoopbackPort();
  auto module = MakeModule(port);
  VSettings settings = ListenerSettings(port, 2);
  ASSERT_TRUE(module->setSettings(&settings));
  ASSERT_TRUE(nettest::WaitUntil([&] { return module->listener().isListening(); }));
  VSocket client = nettest::ConnectLoopback(port);
  ASSERT_TRUE(client);
  // Only the start of the greeting, up to the opening '<', is compared.
  EXPECT_TRUE(nettest::ReceiveLine(client).starts_with("+OK Zelmora POP3 Server 1.0b5 ready <"));
  ASSERT_TRUE(nettest::SendAll(client, "QUIT\r\n"));
  EXPECT_EQ(nettest::ReceiveLine(client), "+OK Zelmora POP3 Server connection closed\r\n");
  module->close();
}

// With a limit of one channel, the first connection stays open once its greeting is read, so the
// second is turned away: ReceiveAll reads until the peer closes and gets only the busy line.
TEST(VPOPTest, ConnectionOverTheLimitIsToldToTryLater) {
  const std::uint16_t port = nettest::FreeLoopbackPort();
  auto module = MakeModule(port);
  VSettings settings = ListenerSettings(port, 1);
  ASSERT_TRUE(module->setSettings(&settings));
  ASSERT_TRUE(nettest::WaitUntil([&] { return module->listener().isListening(); }));
  VSocket first = nettest::ConnectLoopback(port);
  ASSERT_TRUE(nettest::ReceiveLine(first).starts_with("+OK "));
  VSocket second = nettest::ConnectLoopback(port);
  EXPECT_EQ(nettest::ReceiveAll(second), "-ERR [SYS/TEMP] too many connections, try later\r\n");
  // The per-address reason is checked through BusyReply directly, since both connections come from
  // the same loopback address.
  EXPECT_EQ(VPOP::BusyReply(VAdmission::kAddressBusy),
            "-ERR [SYS/TEMP] too many connections from your address, try later\r\n");
  module->close();
}

}  // namespace
