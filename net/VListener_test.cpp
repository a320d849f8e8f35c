#include "net/VListener.h"

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "net/VNetTestHarness.h"

namespace {

using nettest::ConnectLoopback;
using nettest::FreeLoopbackPort;
using nettest::ReceiveAll;
using nettest::ReceiveLine;
using nettest::ScriptedStream;
using nettest::SendAll;
using nettest::WaitUntil;

// Sessions greet with the port they were accepted on and wait for one line.
VStreamFactory GreetingSessions() {
  return [] {
    return std::make_unique<ScriptedStream>([](ScriptedStream& s) {
      s.writeData("hi " + std::to_string(GetSocketPortNumber(s.ioSocket())) + "\r\n", 10);
      s.readResponse(600);
    });
  };
}

std::string Greeting(std::uint16_t port) {
  return "hi " + std::to_string(port) + "\r\n";
}

// Whether a connection to the port is accepted and greeted.
bool Serves(std::uint16_t port) {
  VSocket client = ConnectLoopback(port);
  return client && ReceiveLine(client) == Greeting(port);
}

TEST(VListenerTest, OpensOnlyWhileTheLimitIsAboveZero) {
  VModule module("TEST");
  const std::uint16_t port = FreeLoopbackPort();
  VListener listener(&module, port, GreetingSessions());
  EXPECT_FALSE(listener.isAccepting()) << "a new listener is closed";
  listener.applyNewSettings(port, 10, kLoopbackIPAddress);
  ASSERT_TRUE(WaitUntil([&] { return listener.isListening(); }));
  EXPECT_TRUE(Serves(port));
  listener.applyNewSettings(port, 0, kLoopbackIPAddress);
  EXPECT_FALSE(listener.isAccepting());
  EXPECT_FALSE(listener.isListening());
  EXPECT_FALSE(ConnectLoopback(port)) << "nothing listens with a limit of 0";
  listener.close();
}

TEST(VListenerTest, PortChangeMovesTheListenerAndKeepsOpenSessions) {
  VModule module("TEST");
  const std::uint16_t oldPort = FreeLoopbackPort();
  VListener listener(&module, 0, GreetingSessions());
  listener.applyNewSettings(oldPort, 5, kLoopbackIPAddress);
  ASSERT_TRUE(WaitUntil([&] { return listener.isListening(); }));
  VSocket open = ConnectLoopback(oldPort);
  ASSERT_EQ(ReceiveLine(open), Greeting(oldPort));

  const std::uint16_t newPort = FreeLoopbackPort();
  ASSERT_NE(newPort, oldPort);
  listener.applyNewSettings(newPort, 5, kLoopbackIPAddress);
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

TEST(VListenerTest, ConnectionOverTheLimitIsClosedAtOnce) {
  nettest::CapturingLog capture;
  VModule module("TEST");
  const std::uint16_t port = FreeLoopbackPort();
  VListener listener(&module, port, GreetingSessions());
  listener.applyNewSettings(port, 2, kLoopbackIPAddress);
  ASSERT_TRUE(WaitUntil([&] { return listener.isListening(); }));
  VSocket first = ConnectLoopback(port);
  VSocket second = ConnectLoopback(port);
  ASSERT_EQ(ReceiveLine(first), Greeting(port));
  ASSERT_EQ(ReceiveLine(second), Greeting(port));
  VSocket third = ConnectLoopback(port);
  ASSERT_TRUE(third);
  EXPECT_EQ(ReceiveAll(third), "") << "closed without a greeting";
  EXPECT_TRUE(capture.contains("too many streams open, rejecting connection"));

  ASSERT_TRUE(SendAll(first, "bye\r\n"));
  ASSERT_TRUE(WaitUntil([&] { return listener.dispatcher().busyCount() == 1; }));
  EXPECT_TRUE(Serves(port)) << "a freed channel serves the next connection";
  listener.close();
  EXPECT_FALSE(listener.isAccepting());
}

TEST(VListenerTest, BusyPortIsRetriedUntilItIsFree) {
  VModule module("TEST");
  VSocket blocker;
  ASSERT_TRUE(CreateListenerSocket(blocker, 0, kLoopbackIPAddress).ok());
  const std::uint16_t port = GetSocketPortNumber(blocker.get());
  VListener listener(&module, port, GreetingSessions());
  listener.setBindRetryDelay(std::chrono::milliseconds(20));
  listener.applyNewSettings(port, 3, kLoopbackIPAddress);
  ASSERT_TRUE(WaitUntil([&] { return listener.bindFailures() >= 2; }))
      << "bind failures " << listener.bindFailures() << ", listening " << listener.isListening();
  EXPECT_TRUE(listener.isAccepting()) << "the acceptor waits to retry";
  EXPECT_FALSE(listener.isListening());

  blocker.close();
  ASSERT_TRUE(WaitUntil([&] { return listener.isListening(); }));
  EXPECT_TRUE(Serves(port));
  listener.close();
}

TEST(VListenerTest, StopDuringTheRetryWaitEndsTheAcceptor) {
  VModule module("TEST");
  VSocket blocker;
  ASSERT_TRUE(CreateListenerSocket(blocker, 0, kLoopbackIPAddress).ok());
  const std::uint16_t port = GetSocketPortNumber(blocker.get());
  VListener listener(&module, port, GreetingSessions());  // the 60-second retry delay
  listener.applyNewSettings(port, 3, kLoopbackIPAddress);
  ASSERT_TRUE(WaitUntil([&] { return listener.bindFailures() >= 1; }));
  listener.stopAcceptor();  // returns without waiting out the delay
  EXPECT_FALSE(listener.isAccepting());
}

// ---- Settings -----------------------------------------------------------------------------

struct SettingsCase {
  const char* name;
  VSettings input;
  bool accepted;
  std::int32_t limit;     // afterwards
  std::uint16_t port;     // afterwards
  std::uint32_t address;  // afterwards
};

VSettings Dict(std::vector<std::pair<const char*, const char*>> entries) {
  VSettings settings;
  for (const auto& [key, value] : entries)
    settings.addString(value, key);
  return settings;
}

TEST(VListenerTest, SettingsTable) {
  // The listener starts with port 8025 (its default), limit 0, every interface; ports far
  // from anything in use, since a limit above 0 would start listening.
  const std::vector<SettingsCase> cases = {
      {"empty keeps everything", Dict({}), true, 0, 8025, kAnyIPAddress},
      {"limit", Dict({{"MaxInputChannels", "0"}}), true, 0, 8025, kAnyIPAddress},
      {"port", Dict({{"PortNumber", "40123"}}), true, 0, 40123, kAnyIPAddress},
      {"address", Dict({{"Address", "127.0.0.2"}}), true, 0, 8025, 0x7F000002},
      {"empty address is every interface", Dict({{"Address", ""}}), true, 0, 8025, 0},
      {"limit too high", Dict({{"MaxInputChannels", "501"}, {"PortNumber", "40000"}}), false, 0,
       8025, 0},
      {"port too high", Dict({{"PortNumber", "65536"}}), false, 0, 8025, 0},
      {"port zero", Dict({{"PortNumber", "0"}}), false, 0, 8025, 0},
      {"bad address", Dict({{"Address", "1.2.3"}, {"PortNumber", "40000"}}), false, 0, 8025, 0},
  };
  for (const SettingsCase& c : cases) {
    VModule module("TEST");
    VListener listener(&module, 8025, GreetingSessions());
    EXPECT_EQ(listener.setSettings(&c.input), c.accepted) << c.name;
    EXPECT_EQ(listener.maxStreams(), c.limit) << c.name;
    EXPECT_EQ(listener.portNumber(), c.port) << c.name;
    EXPECT_EQ(listener.address(), c.address) << c.name;
    EXPECT_FALSE(listener.isAccepting()) << c.name;
  }
}

TEST(VListenerTest, GetSettingsStoresOnlyWhatDiffersFromTheDefaults) {
  VModule module("TEST");
  VListener fixed(&module, 8025, GreetingSessions());
  fixed.setSettings(0, 0);
  EXPECT_EQ(fixed.getSettings(), Dict({{"MaxInputChannels", "0"}}));
  fixed.applyNewSettings(40111, 0, 0x7F000001);
  EXPECT_EQ(fixed.getSettings(),
            Dict({{"MaxInputChannels", "0"}, {"PortNumber", "40111"}, {"Address", "127.0.0.1"}}));
  // What getSettings wrote is read back to the same values.
  VListener copy(&module, 8025, GreetingSessions());
  const VSettings written = fixed.getSettings();
  ASSERT_TRUE(copy.setSettings(&written));
  EXPECT_EQ(copy.portNumber(), 40111);
  EXPECT_EQ(copy.address(), 0x7F000001u);

  // A listener without a fixed port always stores its port.
  VListener changeable(&module, 0, GreetingSessions());
  changeable.setSettings(8100, 0);
  EXPECT_EQ(changeable.getSettings(), Dict({{"MaxInputChannels", "0"}, {"PortNumber", "8100"}}));
}

}  // namespace
