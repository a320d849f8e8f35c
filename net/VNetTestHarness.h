#pragma once
// Test helpers of the network tests: loopback connections, a session class whose
// conversation is a function given by the test, a log that keeps its lines, and bounded waits.
// Only the net tests include this header.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/VLog.h"
#include "core/VModule.h"
#include "net/VStream.h"
#include "net/VStreamDispatch.h"
#include "net/VTCP.h"

namespace nettest {

// Polls `done` every few milliseconds for at most `limit`; its last answer.
inline bool WaitUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline)
      return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A port that was free on 127.0.0.1 a moment ago (bound to port 0, then released).
inline std::uint16_t FreeLoopbackPort() {
  VSocket probe;
  if (!CreateListenerSocket(probe, 0, VIPAddress::FromIPv4(kLoopbackIPAddress)).ok())
    return 0;
  return GetSocketPortNumber(probe.get());
}

inline VSocket ConnectLoopback(std::uint16_t port) {
  VSocket client;
  if (!ConnectSocket(client, VIPAddress::FromIPv4(kLoopbackIPAddress), port, 5).ok())
    return VSocket();
  return client;
}

// A connection to 127.0.0.1:port from another loopback address (127.0.0.2, say), so that a
// test can play several peers; a closed socket when that fails.
inline VSocket ConnectFrom(std::uint32_t source, std::uint16_t port) {
  VSocket client(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP));
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = htonl(source);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(kLoopbackIPAddress);
  if (!client || bind(client.get(), reinterpret_cast<const sockaddr*>(&from), sizeof(from)) != 0 ||
      connect(client.get(), reinterpret_cast<const sockaddr*>(&to), sizeof(to)) != 0)
    return VSocket();
  return client;
}

// A connected pair over 127.0.0.1: {client end, server end}.
inline std::pair<VSocket, VSocket> LoopbackPair() {
  VSocket listener;
  if (!CreateListenerSocket(listener, 0, VIPAddress::FromIPv4(kLoopbackIPAddress)).ok())
    return {};
  VSocket client = ConnectLoopback(GetSocketPortNumber(listener.get()));
  VSocket server(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  return {std::move(client), std::move(server)};
}

inline bool SendAll(const VSocket& socket, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t put = send(socket.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (put <= 0)
      return false;
    bytes.remove_prefix(static_cast<std::size_t>(put));
  }
  return true;
}

// One receive, waiting at most `seconds`: the bytes, "" when the peer closed, or "<timeout>".
inline std::string ReceiveSome(const VSocket& socket, int seconds = 10) {
  pollfd pfd{socket.get(), POLLIN, 0};
  if (poll(&pfd, 1, seconds * 1000) <= 0)
    return "<timeout>";
  char buffer[4096];
  const ssize_t got = recv(socket.get(), buffer, sizeof(buffer), 0);
  return got > 0 ? std::string(buffer, static_cast<std::size_t>(got)) : std::string();
}

// Reads up to and including the next LF (bounded in time); what arrived when it gives up.
inline std::string ReceiveLine(const VSocket& socket, int seconds = 10) {
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (line.empty() || line.back() != '\n') {
    if (std::chrono::steady_clock::now() >= deadline)
      break;
    pollfd pfd{socket.get(), POLLIN, 0};
    if (poll(&pfd, 1, 100) <= 0)
      continue;
    char byte;
    if (recv(socket.get(), &byte, 1, 0) != 1)
      break;
    line.push_back(byte);
  }
  return line;
}

// Everything until the peer closes (bounded in time).
inline std::string ReceiveAll(const VSocket& socket, int seconds = 10) {
  std::string all;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    const std::string some = ReceiveSome(socket, 1);
    if (some.empty())
      break;
    if (some != "<timeout>")
      all += some;
  }
  return all;
}

// A session whose conversation is the test's function. The protected state of VStream is
// opened up so that tests can look at it and load lines into the scanner.
class ScriptedStream : public VStream {
 public:
  using Body = std::function<void(ScriptedStream&)>;
  explicit ScriptedStream(Body body, std::size_t readBufferSize = kDefaultReadBufferSize,
                          std::size_t respBufferSize = kDefaultRespBufferSize, char logSymbol = 0)
      : body_(std::move(body)), readSize_(readBufferSize), respSize_(respBufferSize) {
    logSymbol_ = logSymbol;
  }

  void processInput() override {
    if (body_)
      body_(*this);
  }
  void processOutput(const std::shared_ptr<void>& parm) override {
    outputParm = parm;
    if (body_)
      body_(*this);
  }
  void cleanup() override { ++cleanups; }

  // Puts `line` into the line buffer as readResponse would, for scanner tests.
  void loadLine(std::string_view line) {
    respBuffer_.assign(line.begin(), line.end());
    respBuffer_.push_back(0);
    inRespBuffer_ = line.size();
    respBufferScan_ = 0;
  }

  std::size_t respBufferSize() const { return respBufferSize_; }
  std::size_t scanPosition() const { return respBufferScan_; }

  std::shared_ptr<void> outputParm;
  int cleanups = 0;

 protected:
  void setBufferSizes() override {
    readBufferSize_ = readSize_;
    respBufferSize_ = respSize_;
  }

 private:
  Body body_;
  std::size_t readSize_;
  std::size_t respSize_;
};

// A session that parks between its lines: it greets with "hi", then parks until input (each
// line is answered "got <line>", "quit" ends it), a wake-up ("woken") or its time-out
// ("timeout", then the end). With `wakeBeforeFirstPark` it asks to be woken just before
// its first park, as a mailbox change between a report and the park would. The rest of a
// line begun waits on the session's thread for up to `lineSeconds` (a failed read ends the
// session), or with `keepsPartialLines` parked with the part read, within the time-out.
class ParkingStream : public VStream {
 public:
  struct Options {
    std::chrono::milliseconds timeOut{std::chrono::minutes(10)};
    bool wakeBeforeFirstPark = false;
    bool keepsPartialLines = false;
    int lineSeconds = 5;
  };
  // `cleanups` (not owned) counts the sessions ended, and may outlive the stream.
  ParkingStream(Options options, std::atomic<int>* cleanups)
      : options_(options), cleanups_(cleanups) {}

  void processInput() override {
    if (writeData("hi\r\n", 5)) {
      if (options_.wakeBeforeFirstPark)
        wakeParked();
      park();
    }
  }
  void resumeInput(VParkWake why) override {
    ++resumes;
    if (why == VParkWake::kTimeOut) {
      writeData("timeout\r\n", 5);
      return;
    }
    if (why == VParkWake::kWake) {
      (void)takeWakeRequest();
      if (writeData("woken\r\n", 5))
        park();
      return;
    }
    if (options_.keepsPartialLines) {
      const VLineRead read = readLineOrPark(lineDeadline_, kMaxRespBufferSize);
      if (read == VLineRead::kParked)
        return;
      if (read == VLineRead::kFailed) {
        writeData(readTimedOut() ? "timeout\r\n" : "failed\r\n", 5);
        return;
      }
    } else if (!readResponse(options_.lineSeconds)) {
      return;
    }
    if (responseLine() == "quit")
      return;
    if (writeData("got " + std::string(responseLine()) + "\r\n", 5))
      park();
  }
  void cleanup() override { ++*cleanups_; }

  std::atomic<int> resumes{0};

 private:
  void park() {
    lineDeadline_ = std::chrono::steady_clock::now() + options_.timeOut;
    if (!parkUntil(lineDeadline_))
      writeData("not parked\r\n", 5);
  }

  Options options_;
  std::atomic<int>* cleanups_;
  Deadline lineDeadline_{};
};

// Keeps every log line as "source|lineName|level|format|arg|arg...", and installs itself
// as SystemLog for its lifetime.
class CapturingLog : public VLog {
 public:
  CapturingLog() { SystemLog.store(this); }
  ~CapturingLog() override { SystemLog.store(nullptr); }

  void log(const char* source, const char* lineName, int level, std::string_view format,
           std::span<const VLogArg> args) override {
    std::string line = std::string(source ? source : "SYSTEM") + "|" + (lineName ? lineName : "") +
                       "|" + std::to_string(level) + "|" + std::string(format);
    for (const VLogArg& arg : args) {
      line += "|";
      if (arg.kind() == VLogArg::Kind::kSigned) {
        line += std::to_string(arg.asSigned());
      } else if (arg.kind() == VLogArg::Kind::kUnsigned) {
        line += std::to_string(arg.asUnsigned());
      } else {
        line += std::string(arg.asText());
      }
    }
    std::lock_guard<std::mutex> guard(mutex_);
    lines_.push_back(std::move(line));
  }

  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return lines_;
  }
  // Whether some line contains `text`.
  bool contains(std::string_view text) const {
    for (const std::string& line : lines()) {
      if (line.find(text) != std::string::npos)
        return true;
    }
    return false;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Runs one ScriptedStream on the server end of a loopback connection; the test holds the
// client end. finish() waits (bounded) until the session has ended.
class SessionRunner {
 public:
  explicit SessionRunner(ScriptedStream::Body body,
                         std::size_t readBufferSize = VStream::kDefaultReadBufferSize,
                         std::size_t respBufferSize = VStream::kDefaultRespBufferSize)
      : dispatcher_(&module_, [body, readBufferSize, respBufferSize] {
          return std::make_unique<ScriptedStream>(body, readBufferSize, respBufferSize);
        }) {
    dispatcher_.setMaxStreams(1);
    auto [client, server] = LoopbackPair();
    client_ = std::move(client);
    posted_ = dispatcher_.putJobSocket(std::move(server), VIPAddress::FromIPv4(kLoopbackIPAddress));
  }
  ~SessionRunner() { dispatcher_.close(); }

  bool posted() const { return posted_; }
  VSocket& client() { return client_; }
  VModule& module() { return module_; }
  // True when the session ended within the bound.
  bool finish() {
    return WaitUntil([this] { return dispatcher_.busyCount() == 0; });
  }

 private:
  VModule module_{"TEST"};
  VStreamDispatch dispatcher_;
  VSocket client_;
  bool posted_ = false;
};

}  // namespace nettest
