#pragma once
// The world of the whole-session targets: the accounts layer in a temporary base directory
// (made at start, removed at exit) with the account "alice" (password "open sesame"), one
// stream dispatcher of the protocol's sessions, and a conversation over a socket pair. A
// session must end once the client has sent its script and closed its side.

#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "accounts/VAccount.h"
#include "accounts/VDomain.h"
#include "auth/VLoginThrottle.h"
#include "core/VModule.h"
#include "core/VServer.h"
#include "core/VSettings.h"
#include "fuzz/VFuzzCheck.h"
#include "mailbox/VMailbox.h"
#include "net/VStreamDispatch.h"

class VFuzzSession {
 public:
  // The text of the INBOX's message number `index`.
  using MessageText = std::string (*)(std::size_t index);

  VFuzzSession(const char* moduleName, VStreamFactory factory, MessageText messageText)
      : module_(moduleName), dispatcher_(&module_, std::move(factory)), messageText_(messageText) {
    std::string pattern = (std::filesystem::temp_directory_path() / "zelmora-fuzz-XXXXXX").string();
    FuzzCheck(mkdtemp(pattern.data()) != nullptr, "no temporary directory");
    BaseDirectory() = pattern;
    ServerDomainName = "example.com";
    VDomain::SetAddressHooks(VDomain::AddressHooks{
        [](std::string_view) -> VResult<std::vector<std::uint32_t>> {
          return VStatus::Error("no such host");  // no DNS while fuzzing
        },
        [](const VIPAddress&) { return false; }, [](const VIPAddress&) { return true; }});
    FuzzCheck(VAccount::Init(pattern, "example.com").ok(), "the accounts layer does not start");
    std::atexit(RemoveBaseDirectory);
    FuzzCheck(VDomain::MainDomain()->createAccount("alice", VAccount::FolderAccountExtension).ok(),
              "the account cannot be created");
    VResult<VAccountHandle> account = VDomain::OpenAccount("alice", nullptr);
    FuzzCheck(account.ok() && account.value()->modifyOptions([](VSettings& settings) {
      settings.addString("open sesame", VAccount::keyPassword);
    }),
              "the password cannot be set");
    // The login throttle is not what is fuzzed here: refusals and slowed turns would spend
    // the run waiting (a slowed account's logins take turns seconds apart).
    VSettings throttle;
    throttle.addString("0", VLoginThrottle::keyLoginFailureLimit);
    throttle.addString("0", VLoginThrottle::keyAddressLoginFailureLimit);
    throttle.addString("0", VLoginThrottle::keyAccountLoginFailureLimit);
    FuzzCheck(VLoginThrottle::SetSettings(throttle), "the login throttle cannot be set");
    dispatcher_.setMaxStreams(1);
  }

  // Tops up the INBOX, runs one session on `script` and returns every byte it sent, once its
  // job has ended, so that runs never overlap.
  std::string run(std::string_view script) {
    refillInbox();
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
      return std::string();
    }
    VSocket client(ends[0]);
    FuzzCheck(dispatcher_.putJobSocket(VSocket(ends[1]), kClientAddress),
              "the session cannot be started");
    const std::string replies = Converse(client, script);
    // The session closes the connection before its thread has finished the job.
    const auto deadline = std::chrono::steady_clock::now() + kSessionLimit;
    while (dispatcher_.busyCount() != 0) {
      FuzzCheck(std::chrono::steady_clock::now() < deadline, "the session job does not end",
                script);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return replies;
  }

 private:
  static inline const VIPAddress kClientAddress = VIPAddress::FromIPv4(0x7F000002);  // 127.0.0.2
  static constexpr std::size_t kMessagesKept = 3;
  // A session that has not ended this long after its input ended is hanging.
  static constexpr auto kSessionLimit = std::chrono::seconds(20);

  static std::filesystem::path& BaseDirectory() {
    static std::filesystem::path base;
    return base;
  }

  static void RemoveBaseDirectory() {
    VAccount::Close();
    std::error_code ignored;
    std::filesystem::remove_all(BaseDirectory(), ignored);
  }

  // Sessions that delete and expunge remove messages; the INBOX is topped up before each run.
  void refillInbox() {
    VResult<VAccountHandle> account = VDomain::OpenAccount("alice", nullptr);
    FuzzCheck(account.ok(), "the account cannot be opened");
    VResult<VMailboxHandle> inbox = account.value()->openMailbox("");
    FuzzCheck(inbox.ok(), "the INBOX cannot be opened");
    mailboxView* view = inbox.value()->createView(false);
    FuzzCheck(view != nullptr, "no view of the INBOX");
    std::size_t count = view->seenMessages.size();
    inbox.value()->releaseView(view);
    for (; count < kMessagesKept; ++count) {
      FuzzCheck(inbox.value()->appendMessage(messageText_(count), 0, 889106829, nullptr).ok(),
                "a message cannot be stored");
    }
  }

  // Sends `script` and collects every reply until the session closes the connection.
  static std::string Converse(VSocket& client, std::string_view script) {
    std::string replies;
    std::size_t sent = 0;
    bool inputClosed = false;
    const auto deadline = std::chrono::steady_clock::now() + kSessionLimit;
    for (;;) {
      if (sent == script.size() && !inputClosed) {
        shutdown(client.get(), SHUT_WR);
        inputClosed = true;
      }
      pollfd pfd{client.get(), static_cast<short>(POLLIN | (inputClosed ? 0 : POLLOUT)), 0};
      FuzzCheck(std::chrono::steady_clock::now() < deadline, "the session does not end", script);
      if (poll(&pfd, 1, 100) <= 0) {
        continue;
      }
      if ((pfd.revents & POLLOUT) != 0 && !inputClosed) {
        const ssize_t put = send(client.get(), script.data() + sent, script.size() - sent,
                                 MSG_DONTWAIT | MSG_NOSIGNAL);
        if (put > 0) {
          sent += static_cast<std::size_t>(put);
        } else if (put < 0 && errno != EAGAIN && errno != EINTR) {
          sent = script.size();  // the session has gone; read what it said
        }
      }
      if ((pfd.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        char buffer[4096];
        const ssize_t got = recv(client.get(), buffer, sizeof buffer, MSG_DONTWAIT);
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
          return replies;
        }
        if (got > 0) {
          replies.append(buffer, static_cast<std::size_t>(got));
        }
      }
    }
  }

  VModule module_;
  VStreamDispatch dispatcher_;
  MessageText messageText_;
};
