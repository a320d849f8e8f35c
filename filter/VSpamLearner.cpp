/*
 * Queues spam and ham reports in one process-wide state and sends each as an HTTP/1.0 POST from a
 * single worker thread. report appends to the shared deque under the lock and starts the worker on
 * first use. Work takes one entry at a time, copies the current URL, and calls post with the lock
 * released, so the network never blocks report or setURL. post parses the URL, connects through a
 * non-blocking socket bounded by one deadline, writes the request and reads only the status line.
 * At process exit the state's destructor sets stopping and joins the worker; entries still queued
 * are discarded.
 */
#include "filter/VSpamLearner.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "core/VLog.h"
#include "net/VSocket.h"

namespace {

using Clock = std::chrono::steady_clock;

struct VParsedURL {
  std::string host;
  std::string port = "80";
  std::string path;  // without a trailing "/"
};

std::optional<VParsedURL> ParseURL(std::string_view url) {
  constexpr std::string_view kScheme = "http://";
  if (!url.starts_with(kScheme) || url.size() > 255) {
    return std::nullopt;
  }
  url.remove_prefix(kScheme.size());
  VParsedURL parsed;
  const std::size_t slash = url.find('/');
  std::string_view authority = url.substr(0, slash);
  if (slash != std::string_view::npos) {
    parsed.path = std::string(url.substr(slash));
    while (!parsed.path.empty() && parsed.path.back() == '/') {
      parsed.path.pop_back();
    }
  }
  const std::size_t colon = authority.rfind(':');
  // A "]" after the last colon means that colon lies inside a bracketed address. In "[::1]" the
  // colon at index 3 is followed by "]", so no port is split off; in "[::1]:11334" it is not, so
  // the port is taken.
  if (colon != std::string_view::npos && authority.find(']', colon) == std::string_view::npos) {
    parsed.port = std::string(authority.substr(colon + 1));
    authority = authority.substr(0, colon);
    if (parsed.port.empty() || parsed.port.find_first_not_of("0123456789") != std::string::npos) {
      return std::nullopt;
    }
  }
  if (authority.size() > 2 && authority.front() == '[' && authority.back() == ']') {
    authority = authority.substr(1, authority.size() - 2);
  }
  // Spaces and control bytes are refused here because the path is copied straight into the request
  // line.
  for (const char c : std::string_view(parsed.path)) {
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7F) {
      return std::nullopt;
    }
  }
  if (authority.empty()) {
    return std::nullopt;
  }
  parsed.host = std::string(authority);
  return parsed;
}

// Recomputes the time left after every EINTR. A deadline already passed still gets one
// zero-timeout poll, so a ready descriptor is reported. Returns false on timeout and on any other
// poll error.
bool WaitFor(int fd, short events, Clock::time_point deadline) {
  while (true) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd entry{fd, events, 0};
    const int ready = ::poll(&entry, 1, left <= 0 ? 0 : static_cast<int>(left));
    if (ready > 0) {
      return true;
    }
    if (ready == 0 || errno != EINTR) {
      return false;
    }
  }
}

// Tries only the first address getaddrinfo returns. A connect that reports EINPROGRESS is finished
// by waiting for writability and then reading SO_ERROR.
VResult<VSocket> Connect(const VParsedURL& url, Clock::time_point deadline) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (::getaddrinfo(url.host.c_str(), url.port.c_str(), &hints, &found) != 0 || found == nullptr) {
    return VStatus::Error("cannot resolve " + url.host);
  }
  VSocket socket(::socket(found->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  const int result =
      socket.isOpen() ? ::connect(socket.get(), found->ai_addr, found->ai_addrlen) : -1;
  // errno is saved before freeaddrinfo, which may change it.
  const int error = result == 0 ? 0 : errno;
  ::freeaddrinfo(found);
  if (!socket.isOpen() || (result != 0 && error != EINPROGRESS)) {
    return VStatus::Error(std::string("failed to connect: ") + std::strerror(error));
  }
  if (result != 0) {
    int status = 0;
    socklen_t length = sizeof(status);
    if (!WaitFor(socket.get(), POLLOUT, deadline) ||
        ::getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &status, &length) != 0 || status != 0) {
      return VStatus::Error("failed to connect");
    }
  }
  return socket;
}

struct VLearnerState {
  std::mutex lock;  // a leaf: guards the rest
  std::condition_variable wake;
  std::string url;
  // Each entry pairs the spam flag (true for spam, false for ham) with the message's whole text.
  std::deque<std::pair<bool, std::string>> waiting;
  bool stopping = false;
  std::thread worker;
  // Runs during static destruction. stopping is set under the lock so the worker's wait predicate
  // cannot miss it, and join waits for a post already in progress to finish.
  ~VLearnerState() {
    {
      std::lock_guard<std::mutex> guard(lock);
      stopping = true;
    }
    wake.notify_all();
    if (worker.joinable()) {
      worker.join();
    }
  }
};

VLearnerState& State() {
  static VLearnerState state;
  return state;
}

void Work() {
  VLearnerState& state = State();
  std::unique_lock<std::mutex> guard(state.lock);
  while (true) {
    // The predicate guards against spurious wakeups; stopping is checked first, so queued entries
    // are abandoned on shutdown.
    state.wake.wait(guard, [&] { return state.stopping || !state.waiting.empty(); });
    if (state.stopping) {
      return;
    }
    auto [spam, text] = std::move(state.waiting.front());
    state.waiting.pop_front();
    // The URL is read fresh for each entry, so a setURL takes effect from the next report. If the
    // URL was emptied after queuing, the entry is dropped as a success and nothing is logged.
    const std::string url = state.url;
    guard.unlock();
    const VStatus sent = url.empty() ? VStatus::OK() : VSpamLearner::post(url, spam, text);
    if (!sent.ok()) {
      LogLine("SYSTEM", nullptr, kLogProblems, "spam learning report to %s failed: %s", url,
              sent.text());
    } else if (!url.empty()) {
      LogLine("SYSTEM", nullptr, kLogLowLevel, "reported to %s as %s", url, spam ? "spam" : "ham");
    }
    guard.lock();
  }
}

}  // namespace

VStatus VSpamLearner::setURL(std::string_view url) {
  if (!url.empty() && !ParseURL(url)) {
    return VStatus::Error("SpamLearnURL must be \"http://HOST:PORT\"");
  }
  VLearnerState& state = State();
  std::lock_guard<std::mutex> guard(state.lock);
  state.url = std::string(url);
  return VStatus::OK();
}

std::string VSpamLearner::url() {
  VLearnerState& state = State();
  std::lock_guard<std::mutex> guard(state.lock);
  return state.url;
}

bool VSpamLearner::enabled() {
  return !url().empty();
}

// Ignores reports while no URL is set or shutdown has begun, and drops them once kWaitingMax are
// waiting. The worker is notified after the lock is released.
void VSpamLearner::report(bool spam, std::string text) {
  VLearnerState& state = State();
  {
    std::lock_guard<std::mutex> guard(state.lock);
    if (state.url.empty() || state.stopping) {
      return;
    }
    if (state.waiting.size() >= kWaitingMax) {
      LogLine("SYSTEM", nullptr, kLogProblems, "spam learning report dropped: %d waiting",
              static_cast<std::int64_t>(state.waiting.size()));
      return;
    }
    state.waiting.emplace_back(spam, std::move(text));
    // Checking and starting the thread under the lock keeps two concurrent first reports from
    // creating two workers.
    if (!state.worker.joinable()) {
      state.worker = std::thread(Work);
    }
  }
  state.wake.notify_one();
}

VStatus VSpamLearner::post(std::string_view url, bool spam, std::string_view text) {
  const std::optional<VParsedURL> parsed = ParseURL(url);
  if (!parsed) {
    return VStatus::Error("bad URL");
  }
  // One deadline covers the connect, the send and the wait for the answer, kTimeOut seconds in
  // all.
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(kTimeOut);
  VResult<VSocket> connected = Connect(*parsed, deadline);
  if (!connected.ok()) {
    return connected.status();
  }
  const VSocket& socket = connected.value();
  const std::string request = "POST " + parsed->path + (spam ? "/learnspam" : "/learnham") +
                              " HTTP/1.0\r\nHost: " + parsed->host +
                              "\r\nContent-Length: " + std::to_string(text.size()) +
                              "\r\nConnection: close\r\n\r\n" + std::string(text);
  std::size_t sent = 0;
  while (sent < request.size()) {
    const ssize_t n =
        ::send(socket.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (!WaitFor(socket.get(), POLLOUT, deadline)) {
        return VStatus::Error("timed out sending");
      }
    } else {
      return VStatus::Error(std::string("send failed: ") + std::strerror(errno));
    }
  }
  std::string answer;
  char buffer[1024];
  // Stops at the first CRLF, at 4096 bytes or when the peer closes; the rest of the answer is
  // never read.
  while (answer.find("\r\n") == std::string::npos && answer.size() < 4096) {
    if (!WaitFor(socket.get(), POLLIN, deadline)) {
      return VStatus::Error("timed out waiting for the answer");
    }
    const ssize_t n = ::recv(socket.get(), buffer, sizeof(buffer), 0);
    if (n == 0) {
      break;
    }
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) {
        continue;
      }
      return VStatus::Error(std::string("read failed: ") + std::strerror(errno));
    }
    answer.append(buffer, static_cast<std::size_t>(n));
  }
  const std::string status = answer.substr(0, answer.find("\r\n"));
  // "HTTP/1.x 2xx ..."
  if (status.size() >= 12 && status.starts_with("HTTP/1.") && status[9] == '2') {
    return VStatus::OK();
  }
  return VStatus::Error(status.empty() ? "no answer"
                                       : "answered \"" + status.substr(0, 100) + "\"");
}
