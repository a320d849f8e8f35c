#include "dns/VDNSUpdate.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/VServer.h"
#include "core/VSettings.h"
#include "dns/VDNSUpdate_private.h"
#include "tests/support/VTempBase.h"

namespace {

constexpr const char* kSecret = "c2VjcmV0LXNlY3JldC1zZWNyZXQtc2VjcmV0LTAxMjM=";

// The walk up the labels, over a table of the names that own an SOA record; names not in it
// do not exist, except those given another answer.
TEST(VDNSUpdateTest, FindZoneWalksUpTheLabels) {
  struct Case {
    const char* name;
    std::vector<std::string> apexes;
    std::vector<std::pair<std::string, VStatus>> answers;  // other answers by name
    const char* zone;                                      // or the error
    bool found;
    std::vector<std::string> asked;
  };
  const Case cases[] = {
      {"_acme-challenge.mail.example.test",
       {"example.test", "test"},
       {},
       "example.test",
       true,
       {"_acme-challenge.mail.example.test", "mail.example.test", "example.test"}},
      {"example.test", {"example.test"}, {}, "example.test", true, {"example.test"}},
      // A delegated zone below: the closest apex wins.
      {"a.sub.example.test",
       {"sub.example.test", "example.test"},
       {},
       "sub.example.test",
       true,
       {"a.sub.example.test", "sub.example.test"}},
      // A name that exists without an SOA record is passed over like one that does not.
      {"www.example.test",
       {"example.test"},
       {{"www.example.test", VStatus::OK()}},
       "example.test",
       true,
       {"www.example.test", "example.test"}},
      {"a.b.test", {}, {}, "no zone found for a.b.test", false, {"a.b.test", "b.test", "test"}},
      // A failing name server ends the search: the zone above might be the wrong one.
      {"a.example.test",
       {"example.test"},
       {{"a.example.test", VStatus::Error("DNS transaction timeout")}},
       "finding the zone of a.example.test: DNS transaction timeout",
       false,
       {"a.example.test"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> asked;
    VResult<std::string> zone =
        VDNSUpdate::FindZone(c.name, [&](std::string_view name) -> VResult<bool> {
          asked.emplace_back(name);
          for (const auto& [answered, status] : c.answers) {
            if (answered == name) {
              if (!status.ok()) {
                return status;
              }
              return false;
            }
          }
          for (const std::string& apex : c.apexes) {
            if (apex == name) {
              return true;
            }
          }
          return VStatus::Error("host name is unknown");
        });
    EXPECT_EQ(zone.ok(), c.found) << c.name;
    EXPECT_EQ(zone.ok() ? zone.value() : zone.status().text(), c.zone) << c.name;
    EXPECT_EQ(asked, c.asked) << c.name;
  }
}

class VDNSUpdateSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    savedBase_ = BaseDirectoryName;
    BaseDirectoryName = base_.string();
  }
  void TearDown() override {
    BaseDirectoryName = savedBase_;
    ASSERT_TRUE(VDNSUpdate::SetSettings(VSettings()));
  }
  static VSettings Settings(std::vector<std::pair<const char*, std::string>> values) {
    VSettings settings;
    for (const auto& [key, value] : values) {
      settings.addString(value, key);
    }
    return settings;
  }

  VTempBase base_;
  std::string savedBase_;
};

TEST_F(VDNSUpdateSettingsTest, RefusesABadValueAndKeepsTheOldOnes) {
  ASSERT_TRUE(VDNSUpdate::SetSettings(
      Settings({{VDNSUpdate::keyDNSUpdateServer, "127.0.0.1:5353"},
                {VDNSUpdate::keyDNSUpdateKeyName, "zelmora-key."},
                {VDNSUpdate::keyDNSUpdateKeyAlgorithm, "HMAC-SHA512"},
                {VDNSUpdate::keyDNSUpdateKeyFile, "Settings/dns-update.key"}})));
  EXPECT_TRUE(VDNSUpdate::IsEnabled());
  const std::vector<std::pair<const char*, std::string>> refused[] = {
      {{VDNSUpdate::keyDNSUpdateServer, "ns.example.test"}},
      {{VDNSUpdate::keyDNSUpdateServer, "127.0.0.1:70000"}},
      {{VDNSUpdate::keyDNSUpdateKeyName, "a key"}},
      {{VDNSUpdate::keyDNSUpdateKeyAlgorithm, "hmac-md5"}},
      {{VDNSUpdate::keyDNSUpdateZone, "example..test"}},
  };
  for (const auto& values : refused) {
    EXPECT_FALSE(VDNSUpdate::SetSettings(Settings(values))) << values[0].second;
  }
  VSettings written;
  VDNSUpdate::GetSettings(written);
  EXPECT_EQ(written, Settings({{VDNSUpdate::keyDNSUpdateServer, "127.0.0.1:5353"},
                               {VDNSUpdate::keyDNSUpdateKeyName, "zelmora-key"},
                               {VDNSUpdate::keyDNSUpdateKeyAlgorithm, "hmac-sha512"},
                               {VDNSUpdate::keyDNSUpdateKeyFile, "Settings/dns-update.key"}}));
  ASSERT_TRUE(VDNSUpdate::SetSettings(VSettings()));
  EXPECT_FALSE(VDNSUpdate::IsEnabled());
  const std::string value = "v";
  const VStatus off = VDNSUpdate::SetTXT("_acme-challenge.example.test", 60, {&value, 1});
  ASSERT_FALSE(off.ok());
  EXPECT_EQ(off.text(), "dynamic DNS updates are off (DNSUpdateServer is empty)");
}

// The key from the settings and the file: which name and algorithm win, and what is refused.
TEST_F(VDNSUpdateSettingsTest, LoadsTheKeyOfTheSettingsAndFile) {
  base_.write("Settings/bare.key", std::string(kSecret) + "\n");
  base_.write("Settings/block.key", std::string("key \"file-key\" { algorithm hmac-sha512; "
                                                "secret \"") +
                                        kSecret + "\"; };\n");
  struct Case {
    const char* what;
    VDNSUpdateSettings settings;
    const char* name;  // null: no key
    VTSIGAlgorithm algorithm;
    const char* error;  // the end of the error text
  };
  const std::string absolute = base_.file("Settings/block.key");
  const Case cases[] = {
      {"no key file: unsigned",
       {"127.0.0.1", "", "", "", ""},
       nullptr,
       VTSIGAlgorithm::kHMACSHA256,
       nullptr},
      {"bare secret, named by the settings",
       {"127.0.0.1", "k", "", "Settings/bare.key", ""},
       "k",
       VTSIGAlgorithm::kHMACSHA256,
       nullptr},
      {"bare secret, sha512",
       {"127.0.0.1", "k", "hmac-sha512", "Settings/bare.key", ""},
       "k",
       VTSIGAlgorithm::kHMACSHA512,
       nullptr},
      {"block names key and algorithm",
       {"127.0.0.1", "", "", absolute, ""},
       "file-key",
       VTSIGAlgorithm::kHMACSHA512,
       nullptr},
      {"bare secret without a name",
       {"127.0.0.1", "", "", "Settings/bare.key", ""},
       nullptr,
       VTSIGAlgorithm::kHMACSHA256,
       "the file names no key and DNSUpdateKeyName is empty"},
      {"algorithms differ",
       {"127.0.0.1", "", "hmac-sha256", "Settings/block.key", ""},
       nullptr,
       VTSIGAlgorithm::kHMACSHA256,
       "the key's algorithm is hmac-sha512, DNSUpdateKeyAlgorithm says hmac-sha256"},
      {"name not in the file",
       {"127.0.0.1", "other", "", "Settings/block.key", ""},
       nullptr,
       VTSIGAlgorithm::kHMACSHA256,
       "the key file holds no key named other"},
      {"name without a file",
       {"127.0.0.1", "k", "", "", ""},
       nullptr,
       VTSIGAlgorithm::kHMACSHA256,
       "DNSUpdateKeyName is set but DNSUpdateKeyFile is empty"},
      {"missing file",
       {"127.0.0.1", "k", "", "Settings/none.key", ""},
       nullptr,
       VTSIGAlgorithm::kHMACSHA256,
       "No such file or directory"},
  };
  for (const Case& c : cases) {
    VResult<std::optional<VTSIGKey>> key = LoadDNSUpdateKey(c.settings);
    if (c.error != nullptr) {
      ASSERT_FALSE(key.ok()) << c.what;
      EXPECT_NE(key.status().text().find(c.error), std::string::npos)
          << c.what << ": " << key.status().text();
      continue;
    }
    ASSERT_TRUE(key.ok()) << c.what << ": " << key.status().text();
    ASSERT_EQ(key.value().has_value(), c.name != nullptr) << c.what;
    if (c.name != nullptr) {
      EXPECT_EQ(key.value()->name, c.name) << c.what;
      EXPECT_EQ(key.value()->algorithm, c.algorithm) << c.what;
      EXPECT_EQ(key.value()->secret, "secret-secret-secret-secret-0123") << c.what;
    }
  }
}

// A primary name server on loopback for one exchange at a time: its UDP side answers every
// update with `udpFlags`, its TCP side (on the same port) with `tcpFlags`; no signatures.
class VFakePrimary {
 public:
  VFakePrimary(std::uint16_t udpFlags, std::uint16_t tcpFlags)
      : udpFlags_(udpFlags), tcpFlags_(tcpFlags) {
    for (int attempt = 0; attempt < 50 && tcp_ < 0; ++attempt) {
      udp_ = Bound(SOCK_DGRAM, 0);
      tcp_ = udp_ < 0 ? -1 : Bound(SOCK_STREAM, PortOf(udp_));
      if (tcp_ < 0 || listen(tcp_, 4) != 0) {
        ::close(udp_);
        ::close(tcp_);
        udp_ = tcp_ = -1;
      }
    }
    if (tcp_ < 0) {
      throw std::runtime_error("cannot bind the fake primary");
    }
    thread_ = std::thread([this] { serve(); });
  }
  ~VFakePrimary() {
    stop_ = true;
    thread_.join();
    ::close(udp_);
    ::close(tcp_);
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(PortOf(udp_)); }
  int udpQueries() const { return udpQueries_; }
  int tcpQueries() const { return tcpQueries_; }

 private:
  static int Bound(int type, std::uint16_t port) {
    const int fd = socket(AF_INET, type, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
  static std::uint16_t PortOf(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
  }
  // The update's header and zone, sent back as an answer with `flags`.
  static std::vector<std::uint8_t> Answer(std::vector<std::uint8_t> update, std::uint16_t flags) {
    update.resize(std::min<std::size_t>(update.size(), 30));  // header and "example.test" SOA IN
    update[2] = static_cast<std::uint8_t>(flags >> 8);
    update[3] = static_cast<std::uint8_t>(flags & 0xFF);
    for (std::size_t i = 6; i < 12; ++i) {
      update[i] = 0;
    }
    return update;
  }
  void serve() {
    while (!stop_) {
      pollfd watched[2] = {{udp_, POLLIN, 0}, {tcp_, POLLIN, 0}};
      if (poll(watched, 2, 50) <= 0) {
        continue;
      }
      std::vector<std::uint8_t> buffer(65535);
      if ((watched[0].revents & POLLIN) != 0) {
        sockaddr_in from{};
        socklen_t length = sizeof from;
        const ssize_t got = recvfrom(udp_, buffer.data(), buffer.size(), 0,
                                     reinterpret_cast<sockaddr*>(&from), &length);
        ++udpQueries_;
        buffer.resize(static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
        const std::vector<std::uint8_t> answer = Answer(buffer, udpFlags_);
        sendto(udp_, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), length);
      }
      if ((watched[1].revents & POLLIN) != 0) {
        const int connection = accept(tcp_, nullptr, nullptr);
        std::uint8_t prefix[2];
        if (recv(connection, prefix, 2, MSG_WAITALL) == 2) {
          buffer.resize((std::size_t{prefix[0]} << 8) | prefix[1]);
          recv(connection, buffer.data(), buffer.size(), MSG_WAITALL);
          ++tcpQueries_;
          std::vector<std::uint8_t> answer = Answer(buffer, tcpFlags_);
          answer.insert(answer.begin(), {static_cast<std::uint8_t>(answer.size() >> 8),
                                         static_cast<std::uint8_t>(answer.size() & 0xFF)});
          send(connection, answer.data(), answer.size(), MSG_NOSIGNAL);
        }
        ::close(connection);
      }
    }
  }

  std::uint16_t udpFlags_;
  std::uint16_t tcpFlags_;
  int udp_ = -1;
  int tcp_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> udpQueries_{0};
  std::atomic<int> tcpQueries_{0};
  std::thread thread_;
};

// Which transport carries an update and how the answer's code reads, unsigned (no key file)
// and with the zone set, so no resolver is asked.
TEST_F(VDNSUpdateSettingsTest, SendsOverUDPFallingBackToTCP) {
  constexpr std::uint16_t kUpdateAnswer = 0xA800;  // QR, opcode UPDATE
  constexpr std::uint16_t kTruncated = 0x0200;
  struct Case {
    const char* what;
    std::uint16_t udpFlags;
    std::uint16_t tcpFlags;
    std::size_t valueSize;
    const char* error;  // the end of the error text, or null
    int udp;
    int tcp;
  };
  const Case cases[] = {
      {"answered over UDP", kUpdateAnswer, kUpdateAnswer | 5, 10, nullptr, 1, 0},
      {"truncated, asked again over TCP", kUpdateAnswer | kTruncated, kUpdateAnswer | 5, 10,
       "REFUSED: the name server refused the update (not allowed for this key or zone)", 1, 1},
      {"too large for UDP", kUpdateAnswer, kUpdateAnswer | 9, 600,
       "NOTAUTH: the name server is not authoritative for the zone, or did not accept the key", 0,
       1},
      {"an answer of another opcode", 0x8000, 0x8000, 10,
       "the name server's answer is not one to the update", 1, 0},
  };
  for (const Case& c : cases) {
    VFakePrimary primary(c.udpFlags, c.tcpFlags);
    ASSERT_TRUE(
        VDNSUpdate::SetSettings(Settings({{VDNSUpdate::keyDNSUpdateServer, primary.address()},
                                          {VDNSUpdate::keyDNSUpdateZone, "example.test"}})));
    const std::string value(c.valueSize, 'v');
    const VStatus status = VDNSUpdate::SetTXT("_acme-challenge.example.test", 60, {&value, 1});
    if (c.error == nullptr) {
      EXPECT_TRUE(status.ok()) << c.what << ": " << status.text();
    } else {
      ASSERT_FALSE(status.ok()) << c.what;
      EXPECT_EQ(status.text(),
                "DNS update of example.test at " + primary.address() + ": " + c.error)
          << c.what;
    }
    EXPECT_EQ(primary.udpQueries(), c.udp) << c.what;
    EXPECT_EQ(primary.tcpQueries(), c.tcp) << c.what;
  }
}

}  // namespace

namespace {

// A domain's own settings over the main ones: its own server brings its own key settings.
TEST(VDNSUpdateResolveTest, ADomainsOwnSettingsOverTheMainOnes) {
  const VDNSUpdateSettings main{"192.0.2.1", "main-key", "hmac-sha512", "Settings/main.key",
                                "example.test"};
  struct Case {
    const char* what;
    VDNSUpdateSettings own;
    VDNSUpdateSettings expected;
  };
  const Case cases[] = {
      {"none of its own", {}, main},
      {"another key at the same server",
       {"", "own-key", "", "Settings/own.key", ""},
       {"192.0.2.1", "own-key", "hmac-sha512", "Settings/own.key", "example.test"}},
      {"another zone",
       {"", "", "", "", "own.test"},
       {"192.0.2.1", "main-key", "hmac-sha512", "Settings/main.key", "own.test"}},
      {"its own server, no key: unsigned, nothing of the main key",
       {"192.0.2.9:5353", "", "", "", ""},
       {"192.0.2.9:5353", "", "", "", ""}},
      {"its own server and key",
       {"192.0.2.9", "k", "hmac-sha256", "k.key", ""},
       {"192.0.2.9", "k", "hmac-sha256", "k.key", ""}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(VDNSUpdate::ResolveSettings(main, c.own), c.expected) << c.what;
  }
  // No main settings at all: the domain's alone.
  EXPECT_EQ(VDNSUpdate::ResolveSettings({}, cases[1].own), cases[1].own);
}

TEST(VDNSUpdateResolveTest, ADomainsSettingsAreCheckedAsTheMainOnes) {
  VSettings settings;
  settings.addString("[2001:db8::1]:53", VDNSUpdate::keyDNSUpdateServer);
  settings.addString("Key.Example.", VDNSUpdate::keyDNSUpdateKeyName);
  settings.addString("HMAC-SHA256", VDNSUpdate::keyDNSUpdateKeyAlgorithm);
  VDNSUpdateSettings read;
  ASSERT_TRUE(VDNSUpdate::ReadSettings(settings, read));
  EXPECT_EQ(read.keyName, "Key.Example");
  EXPECT_EQ(read.keyAlgorithm, "hmac-sha256");
  for (const auto& [key, value] :
       {std::pair<const char*, const char*>{VDNSUpdate::keyDNSUpdateServer, "ns.example"},
        {VDNSUpdate::keyDNSUpdateKeyAlgorithm, "hmac-md5"},
        {VDNSUpdate::keyDNSUpdateZone, "a..b"}}) {
    VSettings bad;
    bad.addString(value, key);
    EXPECT_FALSE(VDNSUpdate::ReadSettings(bad, read)) << key << "=" << value;
  }
}

}  // namespace
