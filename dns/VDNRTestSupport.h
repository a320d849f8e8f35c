#pragma once
// Test helpers of the resolver's own tests (VDNR*_test.cpp): a name server whose every answer
// the test scripts, over UDP and over TCP on the same port, and a fixture that points the
// resolver at such servers and puts the process-wide settings back afterwards. Header-only.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/VLock.h"
#include "core/VSettings.h"
#include "dns/VDNR.h"
#include "dns/VDNSTestSupport.h"

namespace dnrtest {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t Address(unsigned a, unsigned b, unsigned c, unsigned d) {
  return (a << 24) | (b << 16) | (c << 8) | d;
}

// The question of a query, read here without the resolver's decoder (queries carry no
// compression): name, type and the identifier.
struct VQuestion {
  std::uint16_t id = 0;
  std::string name;
  std::uint16_t type = 0;
};

inline VQuestion ReadQuestion(const Bytes& query) {
  VQuestion question;
  if (query.size() < 12) {
    return question;
  }
  question.id = static_cast<std::uint16_t>((query[0] << 8) | query[1]);
  std::size_t at = 12;
  while (at < query.size() && query[at] != 0) {
    if (!question.name.empty()) {
      question.name.push_back('.');
    }
    question.name.append(query.begin() + static_cast<std::ptrdiff_t>(at) + 1,
                         query.begin() + static_cast<std::ptrdiff_t>(at + 1 + query[at]));
    at += 1 + query[at];
  }
  if (at + 2 < query.size()) {
    question.type = static_cast<std::uint16_t>((query[at + 1] << 8) | query[at + 2]);
  }
  return question;
}

// Answers a query with its own identifier and question.
inline Bytes Answer(const Bytes& query, std::uint16_t flags,
                    const std::vector<VTestRecord>& records) {
  const VQuestion question = ReadQuestion(query);
  return TestResponse(question.id, flags, question.name, question.type, records);
}

// A message with the 2-byte length before it, as TCP carries it.
inline Bytes Framed(const Bytes& message) {
  Bytes out;
  TestAppend16(out, static_cast<std::uint32_t>(message.size()));
  out.insert(out.end(), message.begin(), message.end());
  return out;
}

// One datagram the fake server sends back; `fromOtherPort` sends it from a second socket, as
// an off-path forger would.
struct VReply {
  Bytes bytes;
  bool fromOtherPort = false;
};

// What the server writes on a TCP connection after reading one framed query (the framing is
// the test's: a bad length is a case of its own). `holdOpen` keeps the connection open until
// the client closes it or the test calls releaseHeld(), else it closes once the bytes are
// written.
struct VTCPReply {
  Bytes bytes;
  bool holdOpen = false;
};

// A socket bound to 127.0.0.1 (or ::1) and `port`.
inline int LoopbackSocket(int type, std::uint16_t port, bool ipv6 = false) {
  const int fd = socket(ipv6 ? AF_INET6 : AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_storage address{};
  socklen_t length = sizeof(sockaddr_in);
  if (ipv6) {
    auto* six = reinterpret_cast<sockaddr_in6*>(&address);
    six->sin6_family = AF_INET6;
    six->sin6_port = htons(port);
    six->sin6_addr = in6addr_loopback;
    length = sizeof(sockaddr_in6);
  } else {
    auto* four = reinterpret_cast<sockaddr_in*>(&address);
    four->sin_family = AF_INET;
    four->sin_port = htons(port);
    four->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  }
  if (fd >= 0 && bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

inline std::uint16_t PortOf(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  // The port sits at the same place in sockaddr_in and sockaddr_in6.
  return ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
}

// A name server on 127.0.0.1 (or ::1) at a port from bind(0). Its thread answers each UDP query
// with what the handler returns (possibly nothing), counts the queries and keeps the source port of
// each. With a TCP handler it also listens for TCP on the same port, one connection at a time on a
// thread of its own; without one, TCP connections to the port are refused.
class VScriptedNameServer {
 public:
  using Handler = std::function<std::vector<VReply>(const Bytes& query)>;
  using TCPHandler = std::function<VTCPReply(const Bytes& query)>;

  explicit VScriptedNameServer(Handler handler, TCPHandler tcpHandler = nullptr, bool ipv6 = false)
      : handler_(std::move(handler)), tcpHandler_(std::move(tcpHandler)), ipv6_(ipv6) {
    for (int attempt = 0; attempt < 50 && socket_ < 0; ++attempt) {
      const int udp = LoopbackSocket(SOCK_DGRAM, 0, ipv6_);
      // Without a handler the TCP port is still held, so that nothing else answers there.
      const int tcp = udp < 0 ? -1 : LoopbackSocket(SOCK_STREAM, PortOf(udp), ipv6_);
      if (tcp >= 0 && (!tcpHandler_ || listen(tcp, 4) == 0)) {
        socket_ = udp;
        listener_ = tcp;
        break;
      }
      if (udp >= 0) {
        close(udp);
      }
      if (tcp >= 0) {
        close(tcp);
      }
    }
    other_ = LoopbackSocket(SOCK_DGRAM, 0, ipv6_);
    if (socket_ < 0 || other_ < 0) {
      throw std::runtime_error("cannot bind the scripted name server");
    }
    thread_ = std::thread([this] { run(); });
    if (tcpHandler_) {
      tcpThread_ = std::thread([this] { runTCP(); });
    }
  }
  ~VScriptedNameServer() {
    stop_ = true;
    thread_.join();
    if (tcpThread_.joinable()) {
      tcpThread_.join();
    }
    close(socket_);
    close(listener_);
    close(other_);
  }
  VScriptedNameServer(const VScriptedNameServer&) = delete;
  VScriptedNameServer& operator=(const VScriptedNameServer&) = delete;

  // "127.0.0.1:port" or "[::1]:port", as the "DNSServers" setting names it.
  std::string address() const {
    return (ipv6_ ? "[::1]:" : "127.0.0.1:") + std::to_string(PortOf(socket_));
  }
  int queries() const { return queries_.load(); }
  int tcpQueries() const { return tcpQueries_.load(); }
  // Closes a connection held open, and every later one once its bytes are written.
  void releaseHeld() { released_ = true; }
  // The source port of every query, in arrival order.
  std::vector<std::uint16_t> sourcePorts() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return sourcePorts_;
  }
  // Waits, at most 10 s, until `count` queries have come in.
  bool waitForQueries(int count) const {
    for (int step = 0; step < 1000 && queries_.load() < count; ++step) {
      DelayThreadInMilliseconds(10);
    }
    return queries_.load() >= count;
  }

 private:
  void run() {
    Bytes buffer(2048);
    while (!stop_) {
      pollfd watched{socket_, POLLIN, 0};
      if (poll(&watched, 1, 20) <= 0) {
        continue;
      }
      sockaddr_storage from{};
      socklen_t fromLength = sizeof from;
      const ssize_t n = recvfrom(socket_, buffer.data(), buffer.size(), 0,
                                 reinterpret_cast<sockaddr*>(&from), &fromLength);
      if (n <= 0) {
        continue;
      }
      const std::vector<VReply> replies = handler_(Bytes(buffer.begin(), buffer.begin() + n));
      {
        std::lock_guard<std::mutex> guard(mutex_);
        sourcePorts_.push_back(ntohs(reinterpret_cast<const sockaddr_in*>(&from)->sin_port));
      }
      ++queries_;
      for (const VReply& reply : replies) {
        sendto(reply.fromOtherPort ? other_ : socket_, reply.bytes.data(), reply.bytes.size(), 0,
               reinterpret_cast<const sockaddr*>(&from), fromLength);
      }
    }
  }

  // Reads exactly `size` bytes; false when the client closes first or the server stops.
  bool readExactly(int fd, std::uint8_t* into, std::size_t size) {
    while (size > 0 && !stop_) {
      pollfd watched{fd, POLLIN, 0};
      if (poll(&watched, 1, 20) <= 0) {
        continue;
      }
      const ssize_t got = recv(fd, into, size, 0);
      if (got <= 0) {
        return false;
      }
      into += got;
      size -= static_cast<std::size_t>(got);
    }
    return size == 0;
  }

  void serveConnection(int fd) {
    std::uint8_t prefix[2];
    if (!readExactly(fd, prefix, 2)) {
      return;
    }
    Bytes query(static_cast<std::size_t>((prefix[0] << 8) | prefix[1]));
    if (!readExactly(fd, query.data(), query.size())) {
      return;
    }
    ++tcpQueries_;
    const VTCPReply reply = tcpHandler_(query);
    [[maybe_unused]] const ssize_t sent =
        send(fd, reply.bytes.data(), reply.bytes.size(), MSG_NOSIGNAL);
    std::uint8_t sink[64];
    while (reply.holdOpen && !released_ && !stop_) {
      pollfd watched{fd, POLLIN, 0};
      if (poll(&watched, 1, 20) > 0 && recv(fd, sink, sizeof sink, 0) <= 0) {
        return;  // the client has closed its side
      }
    }
  }

  void runTCP() {
    while (!stop_) {
      pollfd watched{listener_, POLLIN, 0};
      if (poll(&watched, 1, 20) <= 0) {
        continue;
      }
      const int connection = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection >= 0) {
        serveConnection(connection);
        close(connection);
      }
    }
  }

  Handler handler_;
  TCPHandler tcpHandler_;
  bool ipv6_ = false;
  int socket_ = -1;
  int listener_ = -1;
  int other_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> queries_{0};
  std::atomic<int> tcpQueries_{0};
  std::atomic<bool> released_{false};
  mutable std::mutex mutex_;
  std::vector<std::uint16_t> sourcePorts_;  // guarded by mutex_
  std::thread thread_;
  std::thread tcpThread_;
};

inline VSettings ServerSettings(const std::vector<std::string>& servers) {
  VSettingsArray list;
  for (const std::string& server : servers) {
    list.emplace_back(server);
  }
  VSettings settings;
  settings.addArray(std::move(list), VDNR::keyDNSServers);
  return settings;
}

// Runs the resolver against fake servers; puts the process-wide settings back afterwards.
class VDNRTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VDNR::setAttemptTimeout(std::chrono::seconds(5));  // no answer in a test means a fault
    VDNR::initialize();
    ASSERT_TRUE(VDNR::isRunning());
  }
  void TearDown() override {
    VDNR::close();
    VSettings defaults = ServerSettings({});
    defaults.addInt(VDNR::kDefaultLogLevel, VDNR::keyDNRLogLevel);
    defaults.addTimeDelta(VDNR::kDefaultTimeoutSeconds, VDNR::keyDNSTimeout);
    EXPECT_TRUE(VDNR::setSettings(defaults));
  }
  void useServers(const std::vector<std::string>& servers) {
    ASSERT_TRUE(VDNR::setSettings(ServerSettings(servers)));
  }
};

}  // namespace dnrtest
