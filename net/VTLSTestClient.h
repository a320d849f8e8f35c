#pragma once
// Test helper: the client end of a loopback connection that speaks lines in the clear first
// and through our own TLS client once startTLS() was called. Every read and write is bounded
// in time. Only tests include this header.

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "net/VNetTestHarness.h"
#include "net/VTLSSession.h"

namespace nettest {

class TLSLineClient {
 public:
  explicit TLSLineClient(VSocket socket) : socket_(std::move(socket)) {}
  bool connected() const { return static_cast<bool>(socket_); }
  VSocket& socket() { return socket_; }
  bool startTLS() {
    tls_ = VTLSSession::CreateClient("mail.example");
    return tls_ && tls_->handshake(socket_.get(), deadline(), noAbort_).ok();
  }
  bool send(std::string_view bytes) {
    if (tls_) {
      return tls_->write(bytes.data(), bytes.size(), deadline(), noAbort_).ok();
    }
    return SendAll(socket_, bytes);
  }
  // Up to and including the next LF; what came before a close or a time-out.
  std::string readLine() {
    if (!tls_) {
      return ReceiveLine(socket_);
    }
    std::string line;
    char byte = 0;
    while ((line.empty() || line.back() != '\n') &&
           tls_->read(&byte, 1, deadline(), noAbort_) == 1) {
      line.push_back(byte);
    }
    return line;
  }
  // Lines until one starts with `last` (a tag, or a reply code and blank), that one included.
  std::string readUntil(std::string_view last) {
    std::string all;
    for (int lines = 0; lines < 100; ++lines) {
      const std::string line = readLine();
      all += line;
      if (line.empty() || line.starts_with(last)) {
        break;
      }
    }
    return all;
  }
  std::string command(std::string_view line) {
    return send(std::string(line) + "\r\n") ? readLine() : "<send failed>";
  }

 private:
  static VTLSSession::Deadline deadline() {
    return std::chrono::steady_clock::now() + std::chrono::seconds(10);
  }

  VSocket socket_;
  std::unique_ptr<VTLSSession> tls_;
  std::atomic<bool> noAbort_{false};
};

}  // namespace nettest
