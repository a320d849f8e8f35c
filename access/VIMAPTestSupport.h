#pragma once
// Test support of the IMAP session tests: a fresh accounts layer with the account "alice"
// (password "open sesame"), sessions of VIMAPInput on loopback connections, a client that
// reads every line up to the tagged reply, and conversation tables. Included by the access
// tests only.

#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "access/VIMAPInput.h"
#include "accounts/VAccount.h"
#include "accounts/VAccountsTestFixture.h"
#include "accounts/VDomain.h"
#include "auth/VIPLists.h"
#include "core/VLoginFailure.h"
#include "core/VMailHostName.h"
#include "core/VModule.h"
#include "core/VServer.h"
#include "mailbox/VMailbox.h"
#include "net/VNetTestHarness.h"
#include "net/VStreamDispatch.h"

namespace imaptest {

inline constexpr char kUser[] = "alice";
inline constexpr char kPassword[] = "open sesame";
inline const VIPAddress kClientAddress = VIPAddress::FromIPv4(0x7F000002);

// The client side of one connection; every read is bounded in time.
class VIMAPClient {
 public:
  explicit VIMAPClient(VSocket socket) : socket_(std::move(socket)) {}
  VSocket& socket() { return socket_; }
  bool send(std::string_view bytes) { return nettest::SendAll(socket_, std::string(bytes)); }
  std::string readLine(int seconds = 10) { return nettest::ReceiveLine(socket_, seconds); }
  // Sends "<tag> <command>" and reads every line up to the tagged one (or a "+" line).
  std::string command(std::string_view tag, std::string_view line) {
    if (!send(std::string(tag) + " " + std::string(line) + "\r\n")) {
      return "<send failed>";
    }
    return readUntilTagged(tag);
  }
  std::string readUntilTagged(std::string_view tag) {
    std::string all;
    for (int lines = 0; lines < 10000; ++lines) {
      const std::string reply = readLine();
      all += reply;
      if (reply.empty() || reply.starts_with(std::string(tag) + " ") || reply.starts_with("+")) {
        break;
      }
    }
    return all;
  }

 private:
  VSocket socket_;
};

struct Step {
  std::string command;
  std::string reply;  // every line up to the tagged one; "NUMBER" stands for any number
};

inline void RunConversation(VIMAPClient& client, const std::vector<Step>& steps) {
  int number = 0;
  for (const Step& step : steps) {
    const std::string tag = "t" + std::to_string(++number);
    std::string expected = std::regex_replace(step.reply, std::regex("TAG"), tag);
    const std::string reply = client.command(tag, step.command);
    if (expected.find("NUMBER") == std::string::npos) {
      EXPECT_EQ(reply, expected) << "C: " << step.command;
      continue;
    }
    std::string pattern;
    for (const char c : expected) {
      pattern +=
          std::string(std::strchr(".^$|()[]{}*+?\\", c) != nullptr && c != 0 ? "\\" : "") + c;
    }
    pattern = std::regex_replace(pattern, std::regex("NUMBER"), "[0-9]+");
    EXPECT_TRUE(std::regex_match(reply, std::regex(pattern))) << "C: " << step.command << "\n"
                                                              << reply;
  }
}

class VIMAPInputTest : public VAccountsTest {
 protected:
  void SetUp() override {
    VAccountsTest::SetUp();
    ServerDomainName = "example.com";
    VAccountHandle account = createAccountWithPassword(kUser, kPassword);
    ASSERT_TRUE(account);
    // The conversations start from no subscriptions; those of the special folders have a
    // test of their own.
    ASSERT_TRUE(account->modifyOptions(
        [](VSettings& options) { (void)options.remove(VAccount::keySubscription); }));
    VIPLists::setClock([] { return std::uint32_t{1000000}; });
    savedDelay_ = VLoginFailure::Delay();
    VLoginFailure::SetDelay(std::chrono::milliseconds(0));
    dispatcher_.setMaxStreams(4);
  }

  void TearDown() override {
    dispatcher_.close();
    VIPLists::close();
    VIPLists::setClock(nullptr);
    VLoginFailure::SetDelay(savedDelay_);
    EXPECT_TRUE(SetMailHostName(""));
    VAccountsTest::TearDown();
  }

  VMailboxHandle openMailbox(std::string_view name = "") {
    VAccountHandle account = open(kUser);
    VResult<VMailboxHandle> mailbox = account->openMailbox(name);
    EXPECT_TRUE(mailbox.ok());
    return mailbox.ok() ? std::move(mailbox.value()) : VMailboxHandle();
  }

  std::vector<std::int32_t> store(const std::vector<std::string>& texts, messageFlags flags = 0) {
    VMailboxHandle inbox = openMailbox();
    std::vector<std::int32_t> uids;
    for (const std::string& text : texts) {
      std::int32_t uid = 0;
      EXPECT_TRUE(inbox->appendMessage(text, flags, 889106829, &uid).ok());
      uids.push_back(uid);
    }
    return uids;
  }

  // The stored flags of the mailbox's messages, as a fresh view sees them.
  std::vector<messageFlags> storedFlags(std::string_view name = "") {
    VMailboxHandle mailbox = openMailbox(name);
    mailboxView* view = mailbox->createView(true);
    std::vector<messageFlags> flags;
    for (const messageView& entry : view->seenMessages) {
      flags.push_back(static_cast<messageFlags>(entry.flags & kStoredFlags));
    }
    mailbox->releaseView(view);
    return flags;
  }

  std::unique_ptr<VIMAPClient> connect(bool smallBuffers = false) {
    auto [client, server] = nettest::LoopbackPair();
    if (smallBuffers) {
      const int size = 4096;
      setsockopt(server.get(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
      setsockopt(client.get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    if (!client || !dispatcher_.putJobSocket(std::move(server), kClientAddress)) {
      ADD_FAILURE() << "cannot start a session";
      return nullptr;
    }
    auto session = std::make_unique<VIMAPClient>(std::move(client));
    greeting_ = session->readLine();
    return session;
  }

  std::unique_ptr<VIMAPClient> login(bool smallBuffers = false) {
    auto session = connect(smallBuffers);
    EXPECT_EQ(session->command("l", std::string("LOGIN ") + kUser + " \"" + kPassword + "\""),
              "l OK completed\r\n");
    return session;
  }

  VModule module_{"IMAP"};
  VStreamDispatch dispatcher_{&module_, [] { return std::make_unique<VIMAPInput>(); }};
  std::string greeting_;
  std::chrono::milliseconds savedDelay_{0};
};

}  // namespace imaptest
