// A whole IMAP session fed a fuzzed client script over a connected socket pair: the account
// "alice" (password "open sesame") exists with a few messages in her INBOX (one of them
// multipart), so scripts that log in reach the selected state, FETCH, SEARCH, STORE, COPY
// and the rest. Every session must end once the client has sent its script and closed its
// side; the output must start with the greeting and be whole responses: lines ending in
// CR LF, each literal announced at a line end followed by exactly its bytes.
//
// The accounts layer lives in a temporary base directory made at start and removed at exit.

#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <thread>

#include "access/VIMAPInput.h"
#include "accounts/VAccount.h"
#include "accounts/VDomain.h"
#include "core/VModule.h"
#include "core/VServer.h"
#include "fuzz/VFuzzCheck.h"
#include "mailbox/VMailbox.h"
#include "net/VStreamDispatch.h"
#include "smtp/VSMTPInput.h"

// A literal's limit after login is the SMTP module's message size limit. The SMTP module is
// not part of this target, so its setting lives here, at its default.
std::atomic<std::int32_t> VSMTPInput::inputSizeLimit_{kDefaultInputSizeLimit};

namespace {

constexpr std::uint32_t kClientAddress = 0x7F000002;  // 127.0.0.2
constexpr std::size_t kMessagesKept = 3;
// A session that has not ended this long after its input ended is hanging.
constexpr auto kSessionLimit = std::chrono::seconds(20);

std::filesystem::path& BaseDirectory() {
  static std::filesystem::path base;
  return base;
}

void RemoveBaseDirectory() {
  VAccount::Close();
  std::error_code ignored;
  std::filesystem::remove_all(BaseDirectory(), ignored);
}

// Sessions that DELE and QUIT remove messages; the INBOX is topped up before each run.
void RefillInbox() {
  VResult<VAccountHandle> account = VDomain::OpenAccount("alice", nullptr);
  FuzzCheck(account.ok(), "the account cannot be opened");
  VResult<VMailboxHandle> inbox = account.value()->openMailbox("");
  FuzzCheck(inbox.ok(), "the INBOX cannot be opened");
  mailboxView* view = inbox.value()->createView(false);
  FuzzCheck(view != nullptr, "no view of the INBOX");
  std::size_t count = view->seenMessages.size();
  inbox.value()->releaseView(view);
  for (; count < kMessagesKept; ++count) {
    const std::string text =
        "From: Ann <ann@example.com>\r\nSubject: m" + std::to_string(count) +
        "\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n"
        "Content-Type: text/plain; charset=utf-8\r\n\r\nline one\r\n--b\r\n"
        "Content-Type: message/rfc822\r\n\r\nSubject: inner\r\n\r\ninner\r\n--b--\r\n";
    FuzzCheck(inbox.value()->appendMessage(text, 0, 889106829, nullptr).ok(),
              "a message cannot be stored");
  }
}

struct SessionWorld {
  SessionWorld() {
    std::string pattern = (std::filesystem::temp_directory_path() / "zelmora-fuzz-XXXXXX").string();
    FuzzCheck(mkdtemp(pattern.data()) != nullptr, "no temporary directory");
    BaseDirectory() = pattern;
    ServerDomainName = "example.com";
    VDomain::SetAddressHooks(VDomain::AddressHooks{
        [](std::string_view) -> VResult<std::vector<std::uint32_t>> {
          return VStatus::Error("no such host");  // no DNS while fuzzing
        },
        [](std::uint32_t) { return false; }, [](std::uint32_t) { return true; }});
    FuzzCheck(VAccount::Init(pattern, "example.com").ok(), "the accounts layer does not start");
    std::atexit(RemoveBaseDirectory);
    FuzzCheck(VDomain::MainDomain()->createAccount("alice", VAccount::FolderAccountExtension).ok(),
              "the account cannot be created");
    VResult<VAccountHandle> account = VDomain::OpenAccount("alice", nullptr);
    FuzzCheck(account.ok() && account.value()->modifyOptions([](VSettings& settings) {
      settings.addString("open sesame", VAccount::keyPassword);
    }),
              "the password cannot be set");
    dispatcher.setMaxStreams(1);
  }

  VModule module{"IMAP"};
  VStreamDispatch dispatcher{
      &module, [] { return std::make_unique<VIMAPInput>(std::chrono::milliseconds(0)); }};
};

SessionWorld& World() {
  static SessionWorld* world = new SessionWorld();  // lives until exit: threads use it
  return *world;
}

// Sends `script` and collects every reply until the session closes the connection.
std::string Converse(VSocket& client, std::string_view script) {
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

// Lines end in CR LF; a line that ends with "{n}" CR LF is followed by n bytes of data.
void CheckFraming(std::string_view replies) {
  std::size_t pos = 0;
  while (pos < replies.size()) {
    const std::size_t lf = replies.find('\n', pos);
    FuzzCheck(lf != std::string_view::npos, "the last response is cut", replies);
    FuzzCheck(lf > pos && replies[lf - 1] == '\r', "a response line without CR LF", replies);
    const std::string_view line = replies.substr(pos, lf - 1 - pos);
    pos = lf + 1;
    if (!line.ends_with("}")) {
      continue;
    }
    const std::size_t open = line.rfind('{');
    if (open == std::string_view::npos) {
      continue;
    }
    const std::string_view count = line.substr(open + 1, line.size() - open - 2);
    if (count.empty() || count.find_first_not_of("0123456789") != std::string_view::npos) {
      continue;  // a text that happens to end in a brace
    }
    const std::size_t length = std::stoull(std::string(count));
    FuzzCheck(replies.size() - pos >= length, "a literal is cut", replies);
    pos += length;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view script = FuzzText(data, size);
  SessionWorld& world = World();
  RefillInbox();

  int ends[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
    return 0;
  }
  VSocket client(ends[0]);
  FuzzCheck(world.dispatcher.putJobSocket(VSocket(ends[1]), kClientAddress),
            "the session cannot be started");
  const std::string replies = Converse(client, script);
  // The session closes the connection before its thread has finished the job; the next
  // run starts once it has, so that runs do not overlap.
  const auto deadline = std::chrono::steady_clock::now() + kSessionLimit;
  while (world.dispatcher.busyCount() != 0) {
    FuzzCheck(std::chrono::steady_clock::now() < deadline, "the session job does not end", script);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  FuzzCheck(replies.starts_with("* OK "), "no greeting", replies);
  CheckFraming(replies);
  return 0;
}
