// What the listener admits: the channel limit, the limit per address and its share of the
// channels, a busy reply that fails, the descriptors kept for files (and the start-up warning
// when the open-file limit is too low for the channels), and accept() failing for want of
// descriptors.

#include "net/VListener.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/VFileDescriptor.h"
#include "net/VListenerTestSupport.h"
#include "net/VNetTestHarness.h"

namespace {

using namespace listenertest;
using nettest::ConnectFrom;
using nettest::ConnectLoopback;
using nettest::FreeLoopbackPort;
using nettest::ReceiveAll;
using nettest::ReceiveLine;
using nettest::SendAll;
using nettest::WaitUntil;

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
