#include "net/VTCP.h"

#include <gtest/gtest.h>

#include "net/VNetTestHarness.h"

namespace {

TEST(VTCPTest, ListenerSocketReportsBindFailure) {
  VSocket first;
  ASSERT_TRUE(CreateListenerSocket(first, 0, kLoopbackIPAddress).ok());
  const std::uint16_t port = GetSocketPortNumber(first.get());
  EXPECT_NE(port, 0);
  EXPECT_EQ(GetSocketIPAddress(first.get()), kLoopbackIPAddress);

  VSocket second(-1);
  const VStatus status = CreateListenerSocket(second, port, kLoopbackIPAddress);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.text(), tFailedToBindPort);
  EXPECT_FALSE(second.isOpen());
}

TEST(VTCPTest, ConnectReachesAListenerAndReportsARefusal) {
  VSocket listener;
  ASSERT_TRUE(CreateListenerSocket(listener, 0, kLoopbackIPAddress).ok());
  const std::uint16_t port = GetSocketPortNumber(listener.get());

  VSocket client;
  ASSERT_TRUE(ConnectSocket(client, kLoopbackIPAddress, port, 5).ok());
  EXPECT_EQ(GetSocketIPAddress(client.get()), kLoopbackIPAddress);
  VSocket server(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(server.isOpen());
  // The connection is blocking again after the timed connect: a plain exchange works.
  ASSERT_TRUE(nettest::SendAll(client, "ping"));
  EXPECT_EQ(nettest::ReceiveSome(server), "ping");

  listener.close();
  VSocket refused;
  const VStatus status = ConnectSocket(refused, kLoopbackIPAddress, port, 5);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.text(), tFailedToConnect);
  EXPECT_FALSE(refused.isOpen());
  EXPECT_EQ(GetSocketPortNumber(-1), 0);
}

}  // namespace
