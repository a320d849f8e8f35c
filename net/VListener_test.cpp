// The listener: opening and closing with its channel limit, moving to a new port, binding a
// busy port again, stopping its acceptor, the address families it takes, and its settings.
// What it admits (channel limits, limits per address, the open-file reserve, failed accepts)
// is tested in VListener_Limits_test.cpp.

#include "net/VListener.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "net/VListenerTestSupport.h"
#include "net/VNetTestHarness.h"

namespace {

using namespace listenertest;
using nettest::ConnectLoopback;
using nettest::FreeLoopbackPort;
using nettest::ReceiveLine;
using nettest::ScriptedStream;
using nettest::SendAll;
using nettest::WaitUntil;

TEST(VListenerTest, OpensOnlyWhileTheLimitIsAboveZero) {
  VModule module("TEST");
  const std::uint16_t port = FreeLoopbackPort();
  VListener listener(&module, port, GreetingSessions());
  EXPECT_FALSE(listener.isAccepting()) << "a new listener is closed";
  listener.applyNewSettings(port, 10, kLoopback);
  ASSERT_TRUE(WaitUntil([&] { return listener.isListening(); }));
  EXPECT_TRUE(Serves(port));
  listener.applyNewSettings(port, 0, kLoopback);
  EXPECT_FALSE(listener.isAccepting());
  EXPECT_FALSE(listener.isListening());
  EXPECT_FALSE(ConnectLoopback(port)) << "nothing listens with a limit of 0";
  listener.close();
}

TEST(VListenerTest, PortChangeMovesTheListenerAndKeepsOpenSessions) {
  VModule module("TEST");
  const std::uint16_t oldPort = FreeLoopbackPort();
  VListener listener(&module, 0, GreetingSessions());
  listener.applyNewSettings(oldPort, 5, kLoopback);
  ASSERT_TRUE(WaitUntil([&] { return listener.isListening(); }));
  VSocket open = ConnectLoopback(oldPort);
  ASSERT_EQ(ReceiveLine(open), Greeting(oldPort));

  const std::uint16_t newPort = FreeLoopbackPort();
  ASSERT_NE(newPort, oldPort);
  listener.applyNewSettings(newPort, 5, kLoopback);
  ASSERT_TRUE(WaitUntil([&] { return listener.isListening(); }));
  EXPECT_TRUE(Serves(newPort));
  EXPECT_FALSE(ConnectLoopback(oldPort)) << "the old port is closed";
  EXPECT_EQ(listener.portNumber(), newPort);

  // The session accepted on the old port still talks (the probe's session ends on its own).
  ASSERT_TRUE(WaitUntil([&] { return listener.dispatcher().busyCount() == 1; }));
  ASSERT_TRUE(SendAll(open, "bye\r\n"));
  ASSERT_TRUE(WaitUntil([&] { return listener.dispatcher().busyCount() == 0; }));
  listener.close();
}

TEST(VListenerTest, BusyPortIsRetriedUntilItIsFree) {
  nettest::CapturingLog capture;
  VModule module("TEST");
  VSocket blocker;
  ASSERT_TRUE(CreateListenerSocket(blocker, 0, VIPAddress::FromIPv4(kLoopbackIPAddress)).ok());
  const std::uint16_t port = GetSocketPortNumber(blocker.get());
  VListener listener(&module, port, GreetingSessions());
  listener.setBindRetryDelay(std::chrono::milliseconds(20));
  listener.applyNewSettings(port, 3, kLoopback);
  ASSERT_TRUE(WaitUntil([&] { return listener.bindFailures() >= 2; }))
      << "bind failures " << listener.bindFailures() << ", listening " << listener.isListening();
  EXPECT_TRUE(listener.isAccepting()) << "the acceptor waits to retry";
  EXPECT_FALSE(listener.isListening());
  // The line names the port and the system's reason.
  EXPECT_TRUE(
      capture.contains("failed to start listener on %s: %s|127.0.0.1:" + std::to_string(port) +
                       "|failed to bind the port: " + std::strerror(EADDRINUSE)));

  blocker.close();
  ASSERT_TRUE(WaitUntil([&] { return listener.isListening(); }));
  EXPECT_TRUE(Serves(port));
  listener.close();
}

// A new channel limit wakes the acceptor to take the new backlog; a stop right behind it
// must still end the acceptor (its wake-up byte may be drained with the limit's).
TEST(VListenerTest, NewLimitThenStopEndsTheAcceptor) {
  VModule module("TEST");
  const std::uint16_t port = nettest::FreeLoopbackPort();
  VListener listener(&module, port, GreetingSessions());
  for (int round = 0; round < 200; ++round) {
    // Opened with a new limit (its wake-up byte is written as the acceptor starts), then
    // stopped at once, as a module's settings applied and closed in one go are.
    listener.applyNewSettings(port, 20 + round, kLoopback);
    listener.stopAcceptor();  // a lost stop hangs here
    ASSERT_FALSE(listener.isAccepting()) << round;
  }
  listener.applyNewSettings(port, 5, kLoopback);
  ASSERT_TRUE(WaitUntil([&] { return listener.isListening(); }));
  EXPECT_TRUE(Serves(port));
  listener.close();
}

TEST(VListenerTest, StopDuringTheRetryWaitEndsTheAcceptor) {
  VModule module("TEST");
  VSocket blocker;
  ASSERT_TRUE(CreateListenerSocket(blocker, 0, VIPAddress::FromIPv4(kLoopbackIPAddress)).ok());
  const std::uint16_t port = GetSocketPortNumber(blocker.get());
  VListener listener(&module, port, GreetingSessions());  // the 60-second retry delay
  listener.applyNewSettings(port, 3, kLoopback);
  ASSERT_TRUE(WaitUntil([&] { return listener.bindFailures() >= 1; }));
  listener.stopAcceptor();  // returns without waiting out the delay
  EXPECT_FALSE(listener.isAccepting());
}

// Sessions that tell the peer the address it came from and the address it reached.
VStreamFactory AddressEchoSessions() {
  return [] {
    return std::make_unique<ScriptedStream>([](ScriptedStream& s) {
      s.writeData(s.remoteAddress().literal() + " " + s.localAddress().text() + "\r\n", 10);
      s.readResponse(600);
    });
  };
}

// What a session on `port` says to a connection to `to`; empty when none is served.
std::string EchoFrom(const VIPAddress& to, std::uint16_t port) {
  VSocket client;
  if (!ConnectSocket(client, to, port, 5).ok())
    return {};
  return ReceiveLine(client);
}

TEST(VListenerTest, TheDefaultTakesBothFamiliesAndAnIPv6AddressOnlyItself) {
  VModule module("TEST");
  const std::uint16_t port = FreeLoopbackPort();
  VListener listener(&module, port, AddressEchoSessions());
  listener.applyNewSettings(port, 5, std::nullopt);
  ASSERT_TRUE(WaitUntil([&] { return listener.isListening(); }));
  // One socket, "::", takes both; an IPv4 client is an IPv4 address, never ::ffff:127.0.0.1.
  EXPECT_EQ(EchoFrom(kLoopback, port), "[127.0.0.1] 127.0.0.1\r\n");
  EXPECT_EQ(EchoFrom(VIPAddress::LoopbackIPv6(), port), "[IPv6:::1] ::1\r\n");

  listener.applyNewSettings(port, 5, VIPAddress::LoopbackIPv6());
  ASSERT_TRUE(WaitUntil([&] { return listener.isListening(); }));
  EXPECT_EQ(EchoFrom(VIPAddress::LoopbackIPv6(), port), "[IPv6:::1] ::1\r\n");
  EXPECT_EQ(EchoFrom(kLoopback, port), "") << "an IPv6 address takes no IPv4 clients";
  std::string stored;
  EXPECT_TRUE(listener.getSettings().getString(stored, VListener::ruleAddress));
  EXPECT_EQ(stored, "::1");
  listener.close();
}

// ---- Settings -----------------------------------------------------------------------------

struct SettingsCase {
  const char* name;
  VSettings input;
  bool accepted;
  std::int32_t limit;       // afterwards
  std::int32_t perAddress;  // afterwards
  std::uint16_t port;       // afterwards
  const char* address;      // afterwards; null for the default
};

TEST(VListenerTest, SettingsTable) {
  // The listener starts with port 8025 (its default), limit 0, 20 per address, every
  // interface; ports far from anything in use, since a limit above 0 would start listening.
  const std::vector<SettingsCase> cases = {
      {"empty keeps everything", Dict({}), true, 0, 20, 8025, nullptr},
      {"limit", Dict({{"MaxInputChannels", "0"}}), true, 0, 20, 8025, nullptr},
      {"per address", Dict({{"MaxChannelsPerAddress", "3"}}), true, 0, 3, 8025, nullptr},
      {"no limit per address", Dict({{"MaxChannelsPerAddress", "0"}}), true, 0, 0, 8025, nullptr},
      {"port", Dict({{"PortNumber", "40123"}}), true, 0, 20, 40123, nullptr},
      {"address", Dict({{"Address", "127.0.0.2"}}), true, 0, 20, 8025, "127.0.0.2"},
      {"every IPv4 interface", Dict({{"Address", "0.0.0.0"}}), true, 0, 20, 8025, "0.0.0.0"},
      {"both families", Dict({{"Address", "::"}}), true, 0, 20, 8025, "::"},
      {"IPv6 loopback", Dict({{"Address", "::1"}}), true, 0, 20, 8025, "::1"},
      {"IPv6 in RFC 5952 form", Dict({{"Address", "2001:DB8:0:0::1"}}), true, 0, 20, 8025,
       "2001:db8::1"},
      {"empty address is the default", Dict({{"Address", ""}}), true, 0, 20, 8025, nullptr},
      {"limit too high", Dict({{"MaxInputChannels", "100001"}, {"PortNumber", "40000"}}), false, 0,
       20, 8025, nullptr},
      {"per address too high", Dict({{"MaxChannelsPerAddress", "100001"}, {"PortNumber", "40000"}}),
       false, 0, 20, 8025, nullptr},
      {"per address negative", Dict({{"MaxChannelsPerAddress", "-1"}}), false, 0, 20, 8025,
       nullptr},
      {"port too high", Dict({{"PortNumber", "65536"}}), false, 0, 20, 8025, nullptr},
      {"port zero", Dict({{"PortNumber", "0"}}), false, 0, 20, 8025, nullptr},
      {"bad address",
       Dict({{"Address", "1.2.3"}, {"MaxChannelsPerAddress", "3"}, {"PortNumber", "40000"}}), false,
       0, 20, 8025, nullptr},
      {"bad IPv6 address", Dict({{"Address", "2001:db8::g"}, {"PortNumber", "40000"}}), false, 0,
       20, 8025, nullptr},
      {"bracketed address", Dict({{"Address", "[::1]"}, {"PortNumber", "40000"}}), false, 0, 20,
       8025, nullptr},
      {"address with a zone", Dict({{"Address", "fe80::1%lo"}, {"PortNumber", "40000"}}), false, 0,
       20, 8025, nullptr},
  };
  for (const SettingsCase& c : cases) {
    VModule module("TEST");
    VListener listener(&module, 8025, GreetingSessions());
    EXPECT_EQ(listener.setSettings(&c.input), c.accepted) << c.name;
    EXPECT_EQ(listener.maxStreams(), c.limit) << c.name;
    EXPECT_EQ(listener.maxChannelsPerAddress(), c.perAddress) << c.name;
    EXPECT_EQ(listener.portNumber(), c.port) << c.name;
    const std::optional<VIPAddress> address = listener.address();
    EXPECT_EQ(address ? address->text() : "(default)",
              c.address != nullptr ? c.address : "(default)")
        << c.name;
    EXPECT_FALSE(listener.isAccepting()) << c.name;
  }
}

TEST(VListenerTest, GetSettingsStoresOnlyWhatDiffersFromTheDefaults) {
  VModule module("TEST");
  VListener fixed(&module, 8025, GreetingSessions());
  fixed.setSettings(0, 0);
  EXPECT_EQ(fixed.getSettings(),
            Dict({{"MaxInputChannels", "0"}, {"MaxChannelsPerAddress", "20"}}));
  const VSettings perAddress = Dict({{"MaxChannelsPerAddress", "7"}});
  ASSERT_TRUE(fixed.setSettings(&perAddress));
  fixed.applyNewSettings(40111, 0, kLoopback);
  EXPECT_EQ(fixed.getSettings(), Dict({{"MaxInputChannels", "0"},
                                       {"MaxChannelsPerAddress", "7"},
                                       {"PortNumber", "40111"},
                                       {"Address", "127.0.0.1"}}));
  // What getSettings wrote is read back to the same values.
  VListener copy(&module, 8025, GreetingSessions());
  const VSettings written = fixed.getSettings();
  ASSERT_TRUE(copy.setSettings(&written));
  EXPECT_EQ(copy.maxChannelsPerAddress(), 7);
  EXPECT_EQ(copy.portNumber(), 40111);
  EXPECT_EQ(copy.address(), kLoopback);
  // The owner's defaults (no listener dictionary) bring the default limit per address back.
  copy.setSettings(0, 0);
  EXPECT_EQ(copy.maxChannelsPerAddress(), VListener::kDefaultChannelsPerAddress);

  // A listener without a fixed port always stores its port.
  VListener changeable(&module, 0, GreetingSessions());
  changeable.setSettings(8100, 0);
  EXPECT_EQ(
      changeable.getSettings(),
      Dict({{"MaxInputChannels", "0"}, {"MaxChannelsPerAddress", "20"}, {"PortNumber", "8100"}}));
}

}  // namespace
