#include "net/VTCP.h"

#include <poll.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "net/VNetTestHarness.h"
#include "net/VSocketAddress.h"

namespace {

TEST(VTCPTest, ListenerSocketReportsBindFailure) {
  VSocket first;
  ASSERT_TRUE(CreateListenerSocket(first, 0, VIPAddress::FromIPv4(kLoopbackIPAddress)).ok());
  const std::uint16_t port = GetSocketPortNumber(first.get());
  EXPECT_NE(port, 0);
  EXPECT_EQ(GetLocalEnd(first.get())->address, VIPAddress::FromIPv4(kLoopbackIPAddress));

  VSocket second(-1);
  const VStatus status =
      CreateListenerSocket(second, port, VIPAddress::FromIPv4(kLoopbackIPAddress));
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.text(), std::string(tFailedToBindPort) + ": " + std::strerror(EADDRINUSE));
  EXPECT_FALSE(second.isOpen());
}

// What arrives until the peer closes, and whether it closed in order (not by a reset).
std::pair<std::string, bool> ReceiveUntilClosed(const VSocket& socket) {
  std::string all;
  for (;;) {
    pollfd pfd{socket.get(), POLLIN, 0};
    if (poll(&pfd, 1, 10000) <= 0)
      return {all + "<timeout>", false};
    char buffer[4096];
    const ssize_t got = recv(socket.get(), buffer, sizeof(buffer), 0);
    if (got <= 0)
      return {all, got == 0};
    all.append(buffer, static_cast<std::size_t>(got));
  }
}

TEST(VTCPTest, SendAndCloseEndsInOrderEvenAfterThePeerSpoke) {
  // A peer that sends before it is answered leaves unread input. Closing over it would reset
  // the connection, and some systems drop the received line when the reset comes in.
  const std::string earlyInputs[] = {"", "EHLO client.example\r\n", std::string(20000, 'x')};
  for (const std::string& early : earlyInputs) {
    auto [client, server] = nettest::LoopbackPair();
    ASSERT_TRUE(client && server);
    if (!early.empty()) {
      ASSERT_TRUE(nettest::SendAll(client, early));
      // Everything sent has arrived before the server gives up on the connection.
      ASSERT_TRUE(nettest::WaitUntil([&] {
        int waiting = 0;
        return ioctl(server.get(), FIONREAD, &waiting) == 0 &&
               waiting == static_cast<int>(early.size());
      }));
    }
    SendAndClose(server, "421 busy\r\n");
    EXPECT_FALSE(server.isOpen());
    const auto [told, orderly] = ReceiveUntilClosed(client);
    EXPECT_EQ(told, "421 busy\r\n") << early.size() << " bytes first";
    EXPECT_TRUE(orderly) << early.size() << " bytes first: reset";
  }
}

TEST(VTCPTest, ConnectReachesAListenerAndReportsARefusal) {
  VSocket listener;
  ASSERT_TRUE(CreateListenerSocket(listener, 0, VIPAddress::FromIPv4(kLoopbackIPAddress)).ok());
  const std::uint16_t port = GetSocketPortNumber(listener.get());

  VSocket client;
  ASSERT_TRUE(ConnectSocket(client, VIPAddress::FromIPv4(kLoopbackIPAddress), port, 5).ok());
  EXPECT_EQ(GetLocalEnd(client.get())->address, VIPAddress::FromIPv4(kLoopbackIPAddress));
  VSocket server(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(server.isOpen());
  // The connection is blocking again after the timed connect: a plain exchange works.
  ASSERT_TRUE(nettest::SendAll(client, "ping"));
  EXPECT_EQ(nettest::ReceiveSome(server), "ping");

  listener.close();
  VSocket refused;
  const VStatus status = ConnectSocket(refused, VIPAddress::FromIPv4(kLoopbackIPAddress), port, 5);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.text(), tFailedToConnect);
  EXPECT_FALSE(refused.isOpen());
  EXPECT_EQ(GetSocketPortNumber(-1), 0);
}

// The port of an IPv6 socket is read like that of an IPv4 one.
TEST(VTCPTest, PortNumberOfAnIPv6Socket) {
  VSocket listener;
  ASSERT_TRUE(CreateListenerSocket(listener, 0, VIPAddress::LoopbackIPv6()).ok());
  const std::uint16_t port = GetSocketPortNumber(listener.get());
  ASSERT_NE(port, 0);
  VSocket client;
  ASSERT_TRUE(ConnectSocket(client, VIPAddress::LoopbackIPv6(), port, 5).ok());
  EXPECT_EQ(GetLocalEnd(client.get())->address, VIPAddress::LoopbackIPv6());
  EXPECT_EQ(GetRemoteEnd(client.get())->port, port);
}

}  // namespace

TEST(VTCPTest, IPv6ListenersAndConnections) {
  // "::" takes both families; "::1" only IPv6. The accepted peer reads back in either family.
  struct Case {
    VIPAddress listenOn;
    VIPAddress connectTo;
  };
  const VIPAddress v6Loopback = VIPAddress::LoopbackIPv6();
  const VIPAddress v4Loopback = VIPAddress::FromIPv4(kLoopbackIPAddress);
  const Case cases[] = {{v6Loopback, v6Loopback},
                        {VIPAddress::AnyIPv6(), v6Loopback},
                        {VIPAddress::AnyIPv6(), v4Loopback}};
  for (const Case& c : cases) {
    VSocket listener;
    ASSERT_TRUE(CreateListenerSocket(listener, 0, c.listenOn).ok()) << c.listenOn.text();
    std::optional<VAddressAndPort> bound = GetLocalEnd(listener.get());
    ASSERT_TRUE(bound);
    EXPECT_EQ(bound->address, c.listenOn);
    VSocket client;
    ASSERT_TRUE(ConnectSocket(client, c.connectTo, bound->port, 5).ok()) << c.connectTo.text();
    VSocket accepted(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(accepted);
    std::optional<VAddressAndPort> peer = GetRemoteEnd(accepted.get());
    ASSERT_TRUE(peer);
    EXPECT_EQ(peer->address, c.connectTo) << c.listenOn.text();
  }
  VSocket onlyIPv6;
  ASSERT_TRUE(CreateListenerSocket(onlyIPv6, 0, v6Loopback).ok());
  VSocket refused;
  EXPECT_FALSE(ConnectSocket(refused, v4Loopback, GetLocalEnd(onlyIPv6.get())->port, 5).ok());
}

// The backlog follows the channel limit, never below the old fixed 15 nor above the kernel's
// cap (a larger one would be cut silently, and a burst would wait for greetings).
TEST(VTCPTest, ListenBacklogFollowsTheChannelLimitWithinBounds) {
  struct Case {
    std::int32_t channels;
    int systemMax;
    int backlog;
  } const cases[] = {{0, 4096, kListenBacklog}, {10, 4096, kListenBacklog},  {500, 4096, 500},
                     {100000, 4096, 4096},      {100000, 0, kListenBacklog}, {20, 16, 16}};
  for (const Case& c : cases) {
    EXPECT_EQ(ListenBacklogFor(c.channels, c.systemMax), c.backlog)
        << c.channels << " channels, cap " << c.systemMax;
  }
  EXPECT_GE(SystemListenBacklogMax(), 1);
}
