#pragma once
// Test support of the POP3 tests: a fresh accounts layer with the account "alice" (password
// "open sesame"), sessions of VPOPInput on loopback connections with any peer address, and
// a client that speaks the line protocol. Included by the access tests only.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "access/VPOPInput.h"
#include "accounts/VAccount.h"
#include "accounts/VAccountsTestFixture.h"
#include "accounts/VDomain.h"
#include "auth/VIPLists.h"
#include "auth/VLoginThrottle.h"
#include "core/VLoginFailure.h"
#include "core/VMailHostName.h"
#include "core/VModule.h"
#include "core/VServer.h"
#include "mailbox/VMailbox.h"
#include "net/VNetTestHarness.h"
#include "net/VStreamDispatch.h"

namespace poptest {

inline constexpr char kUser[] = "alice";
inline constexpr char kPassword[] = "open sesame";
inline const VIPAddress kClientAddress =
    VIPAddress::FromIPv4(0x7F000002);  // 127.0.0.2, not a local address

// The clock of the temporary client list, moved by the tests.
inline std::uint32_t& FakeNow() {
  static std::uint32_t now = 1000000;
  return now;
}

// The client side of one connection. Every read is bounded in time.
class VPOPClient {
 public:
  explicit VPOPClient(VSocket socket) : socket_(std::move(socket)) {}

  VSocket& socket() { return socket_; }
  bool send(std::string_view line) { return nettest::SendAll(socket_, std::string(line) + "\r\n"); }
  std::string readLine() { return nettest::ReceiveLine(socket_); }
  // Lines up to and including the "." line (or whatever came before the peer went).
  std::string readMultiline() {
    std::string all;
    for (int lines = 0; lines < 100000; ++lines) {
      const std::string line = readLine();
      all += line;
      if (line.empty() || line == ".\r\n") {
        break;
      }
    }
    return all;
  }
  // Sends a command and reads its reply; a reply of more than one line when `multiline`.
  std::string command(std::string_view line, bool multiline = false) {
    if (!send(line)) {
      return "<send failed>";
    }
    std::string reply = readLine();
    if (multiline && reply.starts_with("+OK")) {
      reply += readMultiline();
    }
    return reply;
  }

 private:
  VSocket socket_;
};

class VPOPTest : public VAccountsTest {
 protected:
  void SetUp() override {
    VAccountsTest::SetUp();
    ServerDomainName = "example.com";
    ASSERT_TRUE(VDomain::MainDomain()->createAccount(kUser, VAccount::FolderAccountExtension).ok());
    setOption(VAccount::keyUseAppPassword, "YES");
    // The sessions log in with APOP too, which needs the password kept in the clear.
    setOption(VAccount::keyAllowAPOP, "YES");
    setOption(VAccount::keyPassword, kPassword);
    // The tests refuse many logins from loopback; the login throttle has tests of its own.
    VLoginThrottle::Reset();
    VSettings noThrottle;
    noThrottle.addInt(0, VLoginThrottle::keyLoginFailureLimit);
    noThrottle.addInt(0, VLoginThrottle::keyAccountLoginFailureLimit);
    ASSERT_TRUE(VLoginThrottle::SetSettings(noThrottle));
    FakeNow() = 1000000;
    VIPLists::setClock([] { return FakeNow(); });
    // Refused logins are answered at once unless a test asks for the delay.
    savedLoginFailureDelay_ = VLoginFailure::Delay();
    VLoginFailure::SetDelay(std::chrono::milliseconds(0));
    dispatcher_.setMaxStreams(4);
  }

  void TearDown() override {
    dispatcher_.close();
    VIPLists::close();
    VIPLists::setClock(nullptr);
    VLoginFailure::SetDelay(savedLoginFailureDelay_);
    VLoginThrottle::Reset();
    EXPECT_TRUE(SetMailHostName(""));
    VAccountsTest::TearDown();
  }

  // Sets one key of alice's settings.
  void setOption(std::string_view key, std::string_view value) {
    VAccountHandle account = open(kUser);
    ASSERT_TRUE(account);
    ASSERT_TRUE(
        account->modifyOptions([&](VSettings& settings) { settings.addString(value, key); }));
  }

  // Stores the texts in alice's INBOX; their UIDs.
  std::vector<std::int32_t> store(const std::vector<std::string>& texts, messageFlags flags = 0) {
    VMailboxHandle inbox = openInbox();
    std::vector<std::int32_t> uids;
    for (const std::string& text : texts) {
      std::int32_t uid = 0;
      EXPECT_TRUE(inbox->appendMessage(text, flags, 889106829, &uid).ok());
      uids.push_back(uid);
    }
    return uids;
  }

  VMailboxHandle openInbox() {
    VAccountHandle account = open(kUser);
    VResult<VMailboxHandle> inbox = account->openMailbox("");
    EXPECT_TRUE(inbox.ok());
    return inbox.ok() ? std::move(inbox.value()) : VMailboxHandle();
  }

  // The stored flags of every message of the INBOX, in order.
  std::vector<messageFlags> storedFlags() {
    VMailboxHandle inbox = openInbox();
    mailboxView* view = inbox->createView(true);
    std::vector<messageFlags> flags;
    if (view != nullptr) {
      for (const messageView& entry : view->seenMessages) {
        flags.push_back(static_cast<messageFlags>(entry.flags & kStoredFlags));
      }
      inbox->releaseView(view);
    }
    return flags;
  }

  std::uint32_t uidValidity() {
    VMailboxHandle inbox = openInbox();
    std::int64_t validity = 0;
    EXPECT_TRUE(inbox->getIntInfo(validity, VMailbox::keyUIDValidity));
    return static_cast<std::uint32_t>(validity);
  }

  // A new session from `remote`, its greeting already read. With `smallBuffers` the
  // connection holds only a few kilobytes in flight, so a large transfer blocks the session
  // until the client reads.
  std::unique_ptr<VPOPClient> connect(const VIPAddress& remote = kClientAddress,
                                      bool smallBuffers = false) {
    auto [client, server] = nettest::LoopbackPair();
    if (smallBuffers) {
      const int size = 4096;
      setsockopt(server.get(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
      setsockopt(client.get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    if (!client || !dispatcher_.putJobSocket(std::move(server), remote)) {
      ADD_FAILURE() << "cannot start a session";
      return nullptr;
    }
    auto session = std::make_unique<VPOPClient>(std::move(client));
    greeting_ = session->readLine();
    return session;
  }

  std::unique_ptr<VPOPClient> login(bool smallBuffers = false) {
    auto session = connect(kClientAddress, smallBuffers);
    if (session) {
      session->command(std::string("USER ") + kUser);
      const std::string reply = session->command(std::string("PASS ") + kPassword);
      EXPECT_TRUE(reply.starts_with("+OK")) << reply;
    }
    return session;
  }

  // True when every session has ended (bounded wait).
  bool sessionsEnded() {
    return nettest::WaitUntil([this] { return dispatcher_.busyCount() == 0; });
  }

  VModule module_{"POP"};
  VStreamDispatch dispatcher_{&module_, [] { return std::make_unique<VPOPInput>(); }};
  std::string greeting_;
  std::chrono::milliseconds savedLoginFailureDelay_{0};
};

}  // namespace poptest
