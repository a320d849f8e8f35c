/*
 * Drives a listener that trusts one proxy address through real loopback connections and checks
 * what the session learns about its peer. Each connection comes from a chosen loopback source and
 * sends a PROXY header in one or more pieces. The reply shows either the client named by the
 * header plus the echoed first command, or nothing when the connection was closed before any
 * session spoke. Further tests check that a silent proxy is dropped after the header time-out and
 * its channel freed, and that the trusted-proxy list and time-out are read, written back, refused
 * as a whole and switched off.
 */
#include "net/VListener.h"

#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "net/VNetTestHarness.h"
#include "net/VProxyHeaderTestSupport.h"

namespace {

using nettest::ConnectFrom;
using nettest::FreeLoopbackPort;
using nettest::ReceiveAll;
using nettest::SendAll;
using nettest::WaitUntil;
using namespace std::string_literals;

constexpr std::uint32_t kProxy = 0x7F000003;     // 127.0.0.3, the trusted proxy
constexpr std::uint32_t kStranger = 0x7F000002;  // 127.0.0.2

// Sessions tell whom they believe they serve, then echo the first line the client sent: what
// follows the header must reach the session untouched.
VStreamFactory PeerTellingSessions() {
  return [] {
    return std::make_unique<nettest::ScriptedStream>([](nettest::ScriptedStream& s) {
      // The peer line comes first, so the test sees which address and port the session took from
      // the header rather than the connection's own source.
      s.writeData("peer " + s.remoteHostName() + " " + std::to_string(s.remotePort()) + "\r\n", 10);
      // Echoing the first line shows that bytes arriving after the header, even in the same
      // packet, were handed on to the session.
      if (s.readResponse(10)) {
        s.writeData("got " + std::string(s.responseLine()) + "\r\n", 10);
      }
    });
  };
}

VSettings ProxySettings(std::uint16_t port, VSettingsArray proxies, int timeOut = 0) {
  VSettings settings;
  settings.addInt(port, VListener::keyPortNumber);
  settings.addInt(10, VListener::keyMaxInputChannels);
  settings.addString("127.0.0.1", VListener::keyAddress);
  settings.addArray(std::move(proxies), VListener::keyProxyProtocol);
  // A time-out of 0 leaves the key out altogether, so the listener keeps its own default.
  if (timeOut > 0) {
    settings.addInt(timeOut, VListener::keyProxyProtocolTimeOut);
  }
  return settings;
}

// Members are built in declaration order, so the module and port exist before the listener that
// uses them.
struct VProxiedListener {
  VModule module{"TEST"};
  std::uint16_t port = FreeLoopbackPort();
  VListener listener{&module, port, PeerTellingSessions()};

  explicit VProxiedListener(int timeOut = 0) {
    // 127.0.0.3 alone, among networks that do not hold it; one connection per address.
    VSettings settings = ProxySettings(port, {"10.0.0.0/8", "127.0.0.3", "::1"}, timeOut);
    // One channel per address, which makes the two simultaneous connections at the end of the
    // first test meaningful.
    settings.addInt(1, VListener::keyMaxChannelsPerAddress);
    EXPECT_TRUE(listener.setSettings(&settings));
    EXPECT_TRUE(WaitUntil([this] { return listener.isListening(); }));
  }
  ~VProxiedListener() { listener.close(); }
};

TEST(VListenerProxyTest, TrustedProxyNamesTheClientAndEverythingElseIsClosedUnanswered) {
  VProxiedListener server;
  const VAddressAndPort client{*VIPAddress::Parse("192.0.2.1"), 41234};
  const VAddressAndPort own{*VIPAddress::Parse("127.0.0.1"), server.port};
  const std::string v1 = TestProxyV1(client, own);
  const std::string v2 = TestProxyV2(0x21, 0x11, client, own);
  const std::string told = "peer [192.0.2.1] 41234\r\ngot hello\r\n";
  const VAddressAndPort client6{*VIPAddress::Parse("2001:db8::7"), 5000};
  const VAddressAndPort own6{*VIPAddress::Parse("2001:db8::25"), 25};
  // An empty expected reply means the connection was closed without a greeting; close marks cases
  // that shut the write side after sending.
  const struct {
    const char* name;
    std::uint32_t source;
    std::vector<std::string> pieces;
    bool close;
    std::string expected;
  } cases[] = {
      {"v1 with the first command in the same packet", kProxy, {v1 + "hello\r\n"}, false, told},
      {"v2 with the first command in the same packet", kProxy, {v2 + "hello\r\n"}, false, told},
      {"v2 header, then the command", kProxy, {v2, "hello\r\n"}, false, told},
      {"v1 a byte at a time",
       kProxy,
       {"P", "R", "O", "X", "Y", " ", "T", "C", "P", "4", v1.substr(10), "hello\r\n"},
       false,
       told},
      {"an IPv6 client named by a v1 header",
       kProxy,
       {TestProxyV1(client6, own6) + "hello\r\n"},
       false,
       "peer [IPv6:2001:db8::7] 5000\r\ngot hello\r\n"},
      {"an IPv6 client named by a v2 header",
       kProxy,
       {TestProxyV2(0x21, 0x21, client6, own6) + "hello\r\n"},
       false,
       "peer [IPv6:2001:db8::7] 5000\r\ngot hello\r\n"},
      {"a v2 LOCAL health check keeps the proxy's own address",
       kProxy,
       {TestProxyV2(0x20, 0x00, {}, {}) + "hello\r\n"},
       false,
       "peer [127.0.0.3] 0\r\ngot hello\r\n"},
      {"a v1 UNKNOWN keeps the proxy's own address",
       kProxy,
       {"PROXY UNKNOWN\r\nhello\r\n"},
       false,
       "peer [127.0.0.3] 0\r\ngot hello\r\n"},
      {"a valid header from an untrusted address", kStranger, {v1 + "hello\r\n"}, false, ""},
      {"garbage from the proxy", kProxy, {"EHLO client.example\r\n"}, false, ""},
      {"a header with a leading zero in a port",
       kProxy,
       {"PROXY TCP4 192.0.2.1 127.0.0.1 041234 25\r\nhello\r\n"},
       false,
       ""},
      {"a truncated v1 header", kProxy, {v1.substr(0, 20)}, true, ""},
      {"a truncated v2 header", kProxy, {v2.substr(0, 20)}, true, ""},
  };
  for (const auto& test : cases) {
    VSocket peer = ConnectFrom(test.source, server.port);
    ASSERT_TRUE(peer) << test.name;
    for (const std::string& piece : test.pieces) {
      ASSERT_TRUE(SendAll(peer, piece)) << test.name;
      // Only the byte-at-a-time case has more than two pieces; the pause makes each piece arrive
      // in its own read, while the two-piece case still exercises a header followed by a separate
      // command.
      if (test.pieces.size() > 2) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));  // separate reads
      }
    }
    // Shutting the write side lets the listener see end of input in the middle of the header
    // instead of waiting for more.
    if (test.close) {
      shutdown(peer.get(), SHUT_WR);
    }
    EXPECT_EQ(ReceiveAll(peer), test.expected) << test.name;
  }
  // Behind a balancer every connection comes from it: the limit of one per address does not
  // turn the second client away.
  VSocket first = ConnectFrom(kProxy, server.port);
  VSocket second = ConnectFrom(kProxy, server.port);
  ASSERT_TRUE(SendAll(first, v1));
  ASSERT_TRUE(SendAll(second, v2));
  EXPECT_EQ(nettest::ReceiveLine(first), "peer [192.0.2.1] 41234\r\n");
  EXPECT_EQ(nettest::ReceiveLine(second), "peer [192.0.2.1] 41234\r\n");
}

TEST(VListenerProxyTest, SilentProxyIsClosedAfterTheTimeOut) {
  // A header time-out of one second.
  VProxiedListener server(1);
  VSocket peer = ConnectFrom(kProxy, server.port);
  ASSERT_TRUE(peer);
  // Half a header, then silence: the listener must give up on its own.
  ASSERT_TRUE(SendAll(peer, "PROXY TCP4 "));
  const auto start = std::chrono::steady_clock::now();
  // The reply is empty and must come well before the five-second bound, showing the connection was
  // closed by the time-out and not by the receive wait.
  EXPECT_EQ(ReceiveAll(peer, 10), "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // The channel taken by the silent connection is released, not left busy.
  EXPECT_TRUE(WaitUntil([&] { return server.listener.dispatcher().busyCount() == 0; }));
}

TEST(VListenerProxyTest, SettingsReadWriteAndRefuseAsAWhole) {
  VModule module("TEST");
  const std::uint16_t port = FreeLoopbackPort();
  VListener listener(&module, port, PeerTellingSessions());
  // Three entries mixing a single IPv4 address, an IPv4 network and an IPv6 network, with a
  // three-second time-out.
  const VSettings on = ProxySettings(port, {"127.0.0.1", "10.0.0.0/8", "2001:db8::/32"}, 3);
  ASSERT_TRUE(listener.setSettings(&on));
  EXPECT_EQ(listener.trustedProxies().size(), 3u);
  EXPECT_EQ(listener.dispatcher().proxyHeaderTimeOut(), std::chrono::seconds(3));
  const VSettings written = listener.getSettings();
  const VSettingsValue* list = written.find(VListener::keyProxyProtocol);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(*list, VSettingsValue(VSettingsArray{"127.0.0.1", "10.0.0.0/8", "2001:db8::/32"}));
  EXPECT_TRUE(written.contains(VListener::keyProxyProtocolTimeOut));

  // A bad entry or time-out refuses the whole dictionary: the listener stays as it was.
  for (const VSettings& bad :
       {ProxySettings(port, {"127.0.0.1", "10.0.0.0/33"}), ProxySettings(port, {"proxy.example"}),
        ProxySettings(port, {VSettingsArray{"127.0.0.1"}}),
        ProxySettings(port, {"127.0.0.1"}, 61)}) {
    // Each of these has one bad part: a /33 prefix, a host name, a nested array, a time-out of 61
    // seconds.
    EXPECT_FALSE(listener.setSettings(&bad));
    EXPECT_EQ(listener.trustedProxies().size(), 3u);
  }

  // One text of entries, as a page field sends it.
  VSettings text;
  // Entries separated by a comma and by spaces are split into three.
  text.addString("127.0.0.1, 10.0.0.0/8  ::1", VListener::keyProxyProtocol);
  ASSERT_TRUE(listener.setSettings(&text));
  EXPECT_EQ(listener.trustedProxies().size(), 3u);

  // Without the key (or with an empty list) the protocol is off.
  VSettings off;
  // Only the port is given, so the proxy key is absent.
  off.addInt(port, VListener::keyPortNumber);
  ASSERT_TRUE(listener.setSettings(&off));
  EXPECT_TRUE(listener.trustedProxies().empty());
  EXPECT_EQ(listener.dispatcher().proxyHeaderTimeOut().count(), 0);
  EXPECT_FALSE(listener.getSettings().contains(VListener::keyProxyProtocol));
  listener.close();
}

}  // namespace
