#include "net/VListener.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/VFileDescriptor.h"
#include "core/VServer.h"
#include "net/VNetTestHarness.h"
#include "tests/support/VTempBase.h"

namespace {

using nettest::ConnectFrom;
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

VSettings Dict(std::vector<std::pair<const char*, const char*>> entries) {
  VSettings settings;
  for (const auto& [key, value] : entries)
    settings.addString(value, key);
  return settings;
}

const VIPAddress kLoopback = VIPAddress::FromIPv4(kLoopbackIPAddress);

// How a test names the peers it connects from.
VIPAddress From(std::uint32_t source) {
  return VIPAddress::FromIPv4(source);
}

std::string TestBusyReply(VAdmission reason) {
  return reason == VAdmission::kAddressBusy ? "busy: address\r\n" : "busy: all\r\n";
}

// Loopback addresses the tests connect from, to play different peers.
constexpr std::uint32_t kStranger = 0x7F000002;       // 127.0.0.2
constexpr std::uint32_t kFriend = 0x7F000003;         // 127.0.0.3, exempt in these tests
constexpr std::uint32_t kOtherStranger = 0x7F000004;  // 127.0.0.4

// A greeted session from `source`, or a closed socket when it was not served.
VSocket GreetedFrom(std::uint32_t source, std::uint16_t port) {
  VSocket client = ConnectFrom(source, port);
  if (!client || ReceiveLine(client) != Greeting(port))
    return VSocket();
  return client;
}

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

TEST(VListenerTest, ConnectionOverTheLimitIsToldSoAndClosed) {
  struct Case {
    const char* name;
    VBusyReply busyReply;
    std::string told;
  };
  const Case cases[] = {
      {"with the owner's busy reply", TestBusyReply, "busy: all\r\n"},
      {"without a busy reply", VBusyReply(), ""},
  };
  for (const Case& c : cases) {
    nettest::CapturingLog capture;
    VModule module("TEST");
    const std::uint16_t port = FreeLoopbackPort();
    VListener listener(&module, port, GreetingSessions(), c.busyReply);
    listener.applyNewSettings(port, 2, kLoopback);
    ASSERT_TRUE(WaitUntil([&] { return listener.isListening(); })) << c.name;
    VSocket first = ConnectLoopback(port);
    VSocket second = ConnectLoopback(port);
    ASSERT_EQ(ReceiveLine(first), Greeting(port)) << c.name;
    ASSERT_EQ(ReceiveLine(second), Greeting(port)) << c.name;
    VSocket third = ConnectLoopback(port);
    ASSERT_TRUE(third) << c.name;
    EXPECT_EQ(ReceiveAll(third), c.told) << c.name << ": then closed, no greeting";
    EXPECT_TRUE(capture.contains("too many streams open, rejecting connection")) << c.name;

    ASSERT_TRUE(SendAll(first, "bye\r\n"));
    ASSERT_TRUE(WaitUntil([&] { return listener.dispatcher().busyCount() == 1; })) << c.name;
    EXPECT_TRUE(Serves(port)) << c.name << ": a freed channel serves the next connection";
    listener.close();
    EXPECT_FALSE(listener.isAccepting()) << c.name;
  }
}

TEST(VListenerTest, AddressLimitTurnsAwayOneAddressAndServesTheOthers) {
  nettest::CapturingLog capture;
  VModule module("TEST");
  const std::uint16_t port = FreeLoopbackPort();
  VListener listener(&module, port, GreetingSessions(), TestBusyReply);
  listener.setExemptCheck([](const VIPAddress& address) { return address == From(kFriend); });
  const VSettings settings = Dict({{"MaxInputChannels", "10"},
                                   {"MaxChannelsPerAddress", "2"},
                                   {"PortNumber", std::to_string(port).c_str()},
                                   {"Address", "127.0.0.1"}});
  ASSERT_TRUE(listener.setSettings(&settings));
  ASSERT_TRUE(WaitUntil([&] { return listener.isListening(); }));

  std::vector<VSocket> strangers;
  for (int i = 0; i < 2; ++i) {
    strangers.push_back(GreetedFrom(kStranger, port));
    ASSERT_TRUE(strangers.back()) << "stranger session " << i;
  }
  VSocket third = ConnectFrom(kStranger, port);
  ASSERT_TRUE(third);
  EXPECT_EQ(ReceiveAll(third), "busy: address\r\n") << "then closed, no greeting";
  EXPECT_TRUE(capture.contains("too many connections from %i, rejecting connection|127.0.0.2"));

  // Another address is served, and so is an exempt one beyond the limit.
  std::vector<VSocket> others;
  others.push_back(GreetedFrom(kOtherStranger, port));
  for (int i = 0; i < 3; ++i)
    others.push_back(GreetedFrom(kFriend, port));
  for (const VSocket& other : others)
    EXPECT_TRUE(other);
  EXPECT_EQ(listener.dispatcher().connectionsFrom(From(kStranger)), 2);
  EXPECT_EQ(listener.dispatcher().connectionsFrom(From(kFriend)), 3);

  // A session that ends gives its place back to its address.
  ASSERT_TRUE(SendAll(strangers.front(), "bye\r\n"));
  ASSERT_TRUE(
      WaitUntil([&] { return listener.dispatcher().connectionsFrom(From(kStranger)) == 1; }));
  strangers.front() = GreetedFrom(kStranger, port);
  EXPECT_TRUE(strangers.front()) << "the freed place serves the same address again";

  // Every end is counted out: nothing is left once all sessions are over.
  strangers.clear();
  others.clear();
  ASSERT_TRUE(WaitUntil([&] { return listener.dispatcher().busyCount() == 0; }));
  for (const std::uint32_t address : {kStranger, kFriend, kOtherStranger})
    EXPECT_EQ(listener.dispatcher().connectionsFrom(From(address)), 0) << address;
  listener.close();
}

// On ports that strangers use before any login, one address holds at most a share of the
// channels whatever MaxChannelsPerAddress says (20 of 50 let three addresses hold them all);
// a limit of 0 stays no limit.
TEST(VListenerTest, AnAddressShareCapsTheLimitPerAddress) {
  VModule module("TEST");
  struct Case {
    const char* name;
    const char* channels;
    const char* perAddress;
    std::int32_t share;
    std::int32_t expected;
  };
  const Case cases[] = {
      {"no share", "50", "20", 0, 20},
      {"a tenth of 50", "50", "20", 10, 5},
      {"the setting is lower", "50", "3", 10, 3},
      {"at least one", "4", "20", 10, 1},
      {"no limit stays none", "50", "0", 10, 0},
  };
  for (const Case& c : cases) {
    const std::uint16_t port = FreeLoopbackPort();
    VListener listener(&module, port, GreetingSessions(), TestBusyReply);
    listener.setAddressShare(c.share);
    const VSettings settings = Dict({{"MaxInputChannels", c.channels},
                                     {"MaxChannelsPerAddress", c.perAddress},
                                     {"PortNumber", std::to_string(port).c_str()},
                                     {"Address", "127.0.0.1"}});
    ASSERT_TRUE(listener.setSettings(&settings)) << c.name;
    EXPECT_EQ(listener.effectiveChannelsPerAddress(), c.expected) << c.name;
    // The setting itself is kept as given.
    EXPECT_EQ(listener.maxChannelsPerAddress(), std::atoi(c.perAddress)) << c.name;
    listener.close();
  }
  // Admission follows the share: ten channels give one address one of them.
  const std::uint16_t port = FreeLoopbackPort();
  VListener listener(&module, port, GreetingSessions(), TestBusyReply);
  listener.setExemptCheck([](const VIPAddress&) { return false; });
  listener.setAddressShare(10);
  const VSettings settings = Dict({{"MaxInputChannels", "10"},
                                   {"PortNumber", std::to_string(port).c_str()},
                                   {"Address", "127.0.0.1"}});
  ASSERT_TRUE(listener.setSettings(&settings));
  ASSERT_TRUE(WaitUntil([&] { return listener.isListening(); }));
  VSocket first = GreetedFrom(kStranger, port);
  EXPECT_TRUE(first);
  VSocket second = ConnectFrom(kStranger, port);
  ASSERT_TRUE(second);
  EXPECT_EQ(ReceiveAll(second), "busy: address\r\n");
  EXPECT_TRUE(GreetedFrom(kOtherStranger, port));
  listener.close();
}

TEST(VListenerTest, AddressLimitOfZeroIsNoLimit) {
  VModule module("TEST");
  const std::uint16_t port = FreeLoopbackPort();
  VListener listener(&module, port, GreetingSessions(), TestBusyReply);
  listener.setExemptCheck([](const VIPAddress&) { return false; });
  const VSettings settings = Dict({{"MaxInputChannels", "10"},
                                   {"MaxChannelsPerAddress", "0"},
                                   {"PortNumber", std::to_string(port).c_str()},
                                   {"Address", "127.0.0.1"}});
  ASSERT_TRUE(listener.setSettings(&settings));
  ASSERT_TRUE(WaitUntil([&] { return listener.isListening(); }));
  std::vector<VSocket> sessions;
  for (int i = 0; i < 5; ++i) {
    sessions.push_back(GreetedFrom(kStranger, port));
    EXPECT_TRUE(sessions.back()) << "session " << i;
  }
  listener.close();
}

TEST(VListenerTest, AcceptorSurvivesAnExceptionAndServesTheNextConnection) {
  nettest::CapturingLog capture;
  VModule module("TEST");
  const std::uint16_t port = FreeLoopbackPort();
  std::atomic<int> failures{0};
  VListener listener(&module, port, GreetingSessions(), [&](VAdmission) -> std::string {
    ++failures;
    throw std::bad_alloc();
  });
  listener.applyNewSettings(port, 1, kLoopback);
  ASSERT_TRUE(WaitUntil([&] { return listener.isListening(); }));
  VSocket first = ConnectLoopback(port);
  ASSERT_EQ(ReceiveLine(first), Greeting(port));
  VSocket refused = ConnectLoopback(port);
  EXPECT_EQ(ReceiveAll(refused), "") << "the connection in hand is closed";
  EXPECT_EQ(failures.load(), 1);
  // Logged once the connection in hand has been closed by the unwinding.
  EXPECT_TRUE(
      WaitUntil([&] { return capture.contains("exception raised in the listener thread"); }));

  ASSERT_TRUE(SendAll(first, "bye\r\n"));
  ASSERT_TRUE(WaitUntil([&] { return listener.dispatcher().busyCount() == 0; }));
  EXPECT_TRUE(listener.isListening());
  EXPECT_TRUE(Serves(port)) << "the acceptor went on";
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

// The start-up line about the open-file limit: said only when the channels do not fit.
TEST(VListenerTest, OpenFilesWarningOnlyWhenTheChannelsDoNotFit) {
  EXPECT_EQ(VListener::OpenFilesWarning(262144, 100000 + VListener::kOpenFilesMargin), "");
  const std::string warning =
      VListener::OpenFilesWarning(1024, 10000 + VListener::kOpenFilesMargin);
  EXPECT_NE(warning.find("the open files limit (1024) is below the 11024"), std::string::npos)
      << warning;
  EXPECT_NE(warning.find("10000 channels"), std::string::npos) << warning;
}

// Lowers this process's soft open-file limit while it lives.
class LoweredFileLimit {
 public:
  explicit LoweredFileLimit(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = soft;
    lowered_ = ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
  }
  ~LoweredFileLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  LoweredFileLimit(const LoweredFileLimit&) = delete;
  LoweredFileLimit& operator=(const LoweredFileLimit&) = delete;
  bool lowered() const { return lowered_; }

 private:
  rlimit saved_{};
  bool lowered_ = false;
};

// The number the next descriptor opened gets.
int LowestFreeDescriptor() {
  const VFileDescriptor probe(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  return probe.get();
}

// Takes every descriptor left below the open-file limit, until it goes.
std::vector<VFileDescriptor> TakeEveryDescriptor() {
  std::vector<VFileDescriptor> taken;
  taken.reserve(4096);
  for (int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC); fd >= 0 && taken.size() < 4096;
       fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) {
    taken.emplace_back(fd);
  }
  return taken;
}

sockaddr_in LoopbackAddress(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(kLoopbackIPAddress);
  return address;
}

std::size_t LinesWith(const nettest::CapturingLog& capture, std::string_view text) {
  const std::vector<std::string> lines = capture.lines();
  return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](const auto& line) {
    return line.find(text) != std::string::npos;
  }));
}

// With no descriptor left, accept() fails: the listener keeps its port (no other program
// may take it, and the connection waiting stays queued), pauses instead of spinning, says
// so once, and serves the waiting connection as soon as descriptors are free again.
TEST(VListenerTest, OutOfDescriptorsKeepsThePortAndTheWaitingConnection) {
  nettest::CapturingLog capture;
  VModule module("TEST");
  const std::uint16_t port = FreeLoopbackPort();
  VListener listener(&module, port, GreetingSessions());
  listener.applyNewSettings(port, 5, kLoopback);
  ASSERT_TRUE(WaitUntil([&] { return listener.isListening(); }));
  // Made while descriptors are there: the client that will wait, and another program's try
  // to take the port.
  VSocket waiting(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  VSocket thief(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(waiting && thief);
  const int yes = 1;
  ASSERT_EQ(::setsockopt(thief.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes), 0);
  const sockaddr_in address = LoopbackAddress(port);
  // Checked while no descriptor is left, asserted once they are back (a failure report may
  // need one).
  bool lowered = false;
  bool connected = false;
  bool retried = false;
  bool listening = false;
  bool portTaken = false;
  {
    const LoweredFileLimit limit(static_cast<rlim_t>(LowestFreeDescriptor()) + 8);
    lowered = limit.lowered();
    const std::vector<VFileDescriptor> taken = TakeEveryDescriptor();
    connected =
        ::connect(waiting.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    // Pauses of 100 and 200 ms between the first three tries.
    retried = connected && WaitUntil([&] { return listener.acceptFailures() >= 3; });
    listening = listener.isListening();
    portTaken =
        ::bind(thief.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  }
  ASSERT_TRUE(lowered);
  ASSERT_TRUE(connected);
  EXPECT_TRUE(retried) << "accept failures: " << listener.acceptFailures();
  EXPECT_TRUE(listening);
  EXPECT_EQ(listener.bindFailures(), 0u);
  EXPECT_FALSE(portTaken) << "the port was let go";
  EXPECT_EQ(LinesWith(capture, "cannot accept connections on %s for now"), 1u);
  EXPECT_EQ(LinesWith(capture, "listener aborted"), 0u) << "the port was closed and opened again";
  EXPECT_TRUE(capture.contains("|" + std::string(std::strerror(EMFILE))));
  EXPECT_EQ(ReceiveLine(waiting), Greeting(port)) << "the waiting connection was served";
  EXPECT_TRUE(capture.contains("accepting connections on %s again"));
  EXPECT_TRUE(Serves(port));
  listener.close();
}

// A connection that would take one of the descriptors kept for files is told the server is
// busy, long before accept() could fail; the episode is logged once, and connections are
// served again once descriptors are free.
TEST(VListenerTest, ConnectionsStopShortOfTheOpenFilesLimit) {
  EXPECT_EQ(VListener::OpenFilesReserve(262144), VListener::kOpenFilesMargin);
  EXPECT_EQ(VListener::OpenFilesReserve(1024), 256);
  nettest::CapturingLog capture;
  VModule module("TEST");
  const std::uint16_t port = FreeLoopbackPort();
  VListener listener(&module, port, GreetingSessions(), TestBusyReply);
  listener.applyNewSettings(port, 5, kLoopback);
  ASSERT_TRUE(WaitUntil([&] { return listener.isListening(); }));
  // Asserted once the limit is back (a failure report may need a descriptor).
  bool lowered = false;
  std::vector<std::string> told;
  {
    // The client takes the lowest free descriptor and its accepted end the next one, the
    // last under the limit: within the reserve of any limit above a few descriptors.
    const LoweredFileLimit limit(static_cast<rlim_t>(LowestFreeDescriptor()) + 2);
    lowered = limit.lowered();
    for (int attempt = 0; lowered && attempt < 3; ++attempt) {
      VSocket client = ConnectLoopback(port);
      told.push_back(client ? ReceiveAll(client) : "<not connected>");
    }
  }
  ASSERT_TRUE(lowered);
  EXPECT_EQ(told, std::vector<std::string>(3, "busy: all\r\n"));
  EXPECT_EQ(LinesWith(capture, "open files limit nearly reached on %s"), 1u);
  EXPECT_EQ(listener.acceptFailures(), 0u);
  EXPECT_TRUE(Serves(port));
  EXPECT_TRUE(capture.contains("connections on %s are admitted again"));
  listener.close();
}

}  // namespace
