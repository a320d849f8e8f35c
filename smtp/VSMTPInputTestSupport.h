#pragma once
// Test support of the SMTP session tests: conversations with the SMTP server over real
// loopback connections to the module's own listener. The module registry holds a stand-in
// local delivery module and the SMTP module, the router is the real one, DNS answers come from
// a fake name server and queue files land in a temporary directory. Only the smtp tests
// include this header.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "auth/VIPLists.h"
#include "core/VMailHostName.h"
#include "core/VModule.h"
#include "core/VServer.h"
#include "core/VSettings.h"
#include "dns/VDNR.h"
#include "dns/VFakeNameServer.h"
#include "net/VNetTestHarness.h"
#include "queue/VQueueFlow.h"
#include "queue/VRouter.h"
#include "queue/VTempFile.h"
#include "smtp/VSMTP.h"
#include "smtp/VSMTPInput.h"
#include "tests/support/VTempBase.h"

namespace smtptest {

inline constexpr std::uint32_t Address(unsigned a, unsigned b, unsigned c, unsigned d) {
  return (a << 24) | (b << 16) | (c << 8) | d;
}

inline constexpr char kServerName[] = "mail.zelmora.test";
inline constexpr std::uint32_t kTrusted = Address(127, 0, 0, 1);
inline constexpr std::uint32_t kStranger = Address(127, 0, 0, 2);
inline constexpr std::uint32_t kBlackListed = Address(127, 0, 0, 3);
inline constexpr std::uint32_t kOwnAddress = Address(192, 0, 2, 77);  // an interface of ours

// Local delivery as the registry sees it: addresses without a domain are its own; names
// starting with "unknown" are refused as unknown accounts.
class VStandInLocal : public VModule {
 public:
  VStandInLocal() : VModule("LOCAL") {}
  std::optional<VRouteResult> routeAddress(std::string& domain, std::string& localName,
                                           bool /*final*/) override {
    if (!domain.empty()) {
      return std::nullopt;
    }
    if (localName.starts_with("unknown")) {
      return VRouteResult::Error("account unknown");
    }
    domain = localName;
    return VRouteResult::Accepted();
  }
};

// '*' in a pattern matches any run of bytes other than CR and LF.
inline bool Matches(std::string_view text, std::string_view pattern) {
  if (pattern.empty()) {
    return text.empty();
  }
  if (pattern.front() == '*') {
    for (std::size_t skip = 0;; ++skip) {
      if (Matches(text.substr(skip), pattern.substr(1))) {
        return true;
      }
      if (skip == text.size() || text[skip] == '\r' || text[skip] == '\n') {
        return false;
      }
    }
  }
  return !text.empty() && text.front() == pattern.front() &&
         Matches(text.substr(1), pattern.substr(1));
}

// A client connection from a chosen loopback source address.
class VClient {
 public:
  VClient(std::uint32_t source, std::uint16_t port) : socket_(nettest::ConnectFrom(source, port)) {
    connected_ = static_cast<bool>(socket_);
  }
  bool connected() const { return connected_; }
  bool send(std::string_view bytes) { return nettest::SendAll(socket_, bytes); }
  // One whole reply: lines up to the first whose code is followed by a blank.
  std::string reply() {
    std::string all;
    for (int lines = 0; lines < 50; ++lines) {
      const std::string line = nettest::ReceiveLine(socket_);
      all += line;
      if (line.size() < 4 || line[3] != '-') {
        break;
      }
    }
    return all;
  }
  // Everything until the server closes.
  std::string rest() { return nettest::ReceiveAll(socket_); }
  void close() { socket_.close(); }

 private:
  VSocket socket_;
  bool connected_ = false;
};

// One step of a conversation: the line sent (CR LF added; empty sends nothing) and the
// reply expected, '*' matching a date or an identifier.
struct Step {
  std::string send;
  std::string expect;
};

class VSMTPInputTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dns_ = new VFakeNameServer();
    dns_->set("client.test", {{kTrusted}, {}});
    dns_->set("other.test", {{Address(192, 0, 2, 9)}, {}});
    dns_->set("remote.test", {{}, {{20, "mx2.remote.test"}, {10, "mx.remote.test"}}});
    dns_->set("mx.remote.test", {{Address(192, 0, 2, 25)}, {}});
    dns_->set("mx2.remote.test", {{Address(192, 0, 2, 26)}, {}});
    dns_->set("bare.test", {{Address(192, 0, 2, 30)}, {}});
    dns_->set("clients.test", {{Address(10, 0, 0, 5)}, {}});
    dns_->set("loop.test", {{Address(127, 0, 0, 1)}, {}});
    dns_->set("own.test", {{kOwnAddress}, {}});
    VSettings resolver;
    resolver.addArray({VSettingsValue(dns_->address())}, VDNR::keyDNSServers);
    ASSERT_TRUE(VDNR::setSettings(resolver));
    VDNR::setAttemptTimeout(std::chrono::seconds(5));  // no answer in a test is a fault
    VDNR::initialize();
  }
  static void TearDownTestSuite() {
    VDNR::close();
    VSettings defaults;
    defaults.addArray({}, VDNR::keyDNSServers);
    defaults.addTimeDelta(VDNR::kDefaultTimeoutSeconds, VDNR::keyDNSTimeout);
    EXPECT_TRUE(VDNR::setSettings(defaults));
    delete dns_;
    dns_ = nullptr;
  }

  void SetUp() override {
    ServerDomainName = kServerName;
    SettingsDirectoryName = base_.string();
    ASSERT_TRUE(VTempFile::startCreating(base_.file("Queue"), base_.file("BadFiles")));
    // No message ever leaves this queue: without this, every MAIL past the flow control's
    // burst would wait out the in-flow delay.
    VQueueFlow::Shared().setInFlowDelay(std::chrono::milliseconds(0));
    VIPLists::close();
    VIPLists::setLocalAddresses({VIPAddress::FromIPv4(kOwnAddress)});
    ASSERT_EQ(VIPLists::setClientHostsText("10.0.0.0 - 10.0.0.255\r\n"), std::nullopt);
    ASSERT_EQ(VIPLists::setBlackListedText("127.0.0.3\r\n"), std::nullopt);
    Router = std::make_unique<VRouter>();
    VModule::Init();
    ASSERT_NE(VModule::Register(std::make_unique<VStandInLocal>()), nullptr);
    smtp_ = static_cast<VSMTP*>(VModule::Register(VSMTP::Create()));
    ASSERT_NE(smtp_, nullptr);
    port_ = nettest::FreeLoopbackPort();
    submissionPort_ = nettest::FreeLoopbackPort();
    submissionsPort_ = nettest::FreeLoopbackPort();
    configure({});
  }
  void TearDown() override {
    VModule::Close();
    Router.reset();
    VIPLists::close();
    VTempFile::stopCreating();
    VTempFile::close();
    VQueueFlow::Shared().setInFlowDelay(std::chrono::milliseconds(VQueueFlow::kDefaultInFlowDelay));
    EXPECT_TRUE(VSMTPInput::setSettings(nullptr));
    EXPECT_TRUE(SetMailHostName(""));
    SettingsDirectoryName.clear();
  }

  // Applies the module settings on top of listeners on the test ports.
  void configure(VSettings settings) {
    const std::pair<const char*, std::uint16_t> listeners[] = {
        {VSMTP::keyListener, port_},
        {VSMTP::keySubmissionListener, submissionPort_},
        {VSMTP::keySubmissionsListener, submissionsPort_}};
    for (const auto& [key, port] : listeners) {
      VSettings listener;
      listener.addInt(port, VListener::keyPortNumber);
      listener.addString("127.0.0.1", VListener::keyAddress);
      listener.addInt(4, VListener::keyMaxInputChannels);
      settings.addSubOptions(std::move(listener), key);
    }
    ASSERT_TRUE(smtp_->setSettings(&settings));
    ASSERT_TRUE(nettest::WaitUntil([this] {
      return smtp_->listener()->isListening() && smtp_->submissionListener()->isListening() &&
             smtp_->submissionsListener()->isListening();
    }));
  }

  // Runs the steps on a new connection from `source`; the first step's reply is the
  // greeting. Returns the client for more.
  std::unique_ptr<VClient> converse(std::uint32_t source, const std::vector<Step>& steps,
                                    const std::string& label) {
    auto client = std::make_unique<VClient>(source, port_);
    EXPECT_TRUE(client->connected()) << label;
    for (const Step& step : steps) {
      if (!step.send.empty()) {
        EXPECT_TRUE(client->send(step.send + "\r\n")) << label;
      }
      const std::string reply = client->reply();
      EXPECT_TRUE(Matches(reply, step.expect))
          << label << "\n  sent:     " << step.send << "\n  expected: " << step.expect
          << "\n  received: " << reply;
    }
    return client;
  }

  // The "msg" files in the queue directory, by name.
  std::vector<std::string> queueFiles() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(base_.file("Queue"))) {
      const std::string name = entry.path().filename().string();
      if (name.ends_with(".msg")) {
        names.push_back(name);
      }
    }
    return names;
  }
  bool noTempFilesBeyond(std::size_t pool) const {
    std::size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(base_.file("Queue"))) {
      count += entry.path().extension() == ".tmp" ? 1 : 0;
    }
    return count <= pool;
  }

  static inline VFakeNameServer* dns_ = nullptr;
  VTempBase base_;
  VSMTP* smtp_ = nullptr;
  std::uint16_t port_ = 0;
  std::uint16_t submissionPort_ = 0;
  std::uint16_t submissionsPort_ = 0;
};

inline const std::string kGreeting = std::string("220-") + kServerName +
                                     " Zelmora SMTP Server V.1.0b5 is ready.\r\n"
                                     "220 ESMTP is spoken here.";
inline const std::string kTrustedGreeting = kGreeting + " Glad to see you!\r\n";
inline const std::string kStrangerGreeting = kGreeting + "\r\n";
// A client names itself before its first MAIL; the reply depends on who it is.
inline const Step kHelo = {"HELO client.test", "250 mail.zelmora.test *\r\n"};
inline const std::string kHelp =
    "214-Commands Supported are:\r\n"
    "214-HELO EHLO HELP QUIT MAIL NOOP RSET RCPT DATA ETRN VRFY\r\n214- \r\n214 End Of Help\r\n";

}  // namespace smtptest
