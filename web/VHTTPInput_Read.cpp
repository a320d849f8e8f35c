// Reading one request: the header with its limits and time-outs, a form's body, and the
// gentle close after a refusal.

#include "web/VHTTPInput.h"

#include <sys/socket.h>

#include <algorithm>
#include <chrono>

namespace {

constexpr std::size_t kReadChunk = 4096;
// After a refusal: how long and how much of what the client still sends is read and dropped.
constexpr int kDrainSeconds = 2;
constexpr std::size_t kDrainMax = 4 * 1024 * 1024;

}  // namespace

int VHTTPInput::serverHandshakeTimeOut() const {
  return std::min(VStream::serverHandshakeTimeOut(), idleTimeOut_.load());
}

bool VHTTPInput::readRequest() {
  // The time-out bounds the whole request, not each read: a client that trickles its header
  // a byte at a time would otherwise hold a channel for as long as it likes. A connection
  // that sends nothing at all is let go sooner still.
  const auto deadline = started_ + std::chrono::seconds(readTimeOut_.load());
  const auto idleDeadline = started_ + std::chrono::seconds(idleTimeOut_.load());
  char chunk[kReadChunk];
  while (!request_.complete) {
    if (input_.size() >= kRequestMax) {
      log(kLogProblems, "request header longer than %d bytes: refused", kRequestMax);
      setPlainAnswer(431, "Request Header Fields Too Large");
      return true;
    }
    const auto now = std::chrono::steady_clock::now();
    const auto left =
        std::chrono::ceil<std::chrono::seconds>((input_.empty() ? idleDeadline : deadline) - now);
    if (left.count() <= 0) {
      log(kLogProblems, "request not complete in time: closing");
      return false;
    }
    const std::size_t room = std::min(sizeof chunk, kRequestMax - input_.size());
    const int got = readData(chunk, room, static_cast<int>(left.count()));
    if (got == 0) {
      ParseHTTPRequest(input_, request_, true);  // the peer closed: what arrived is all
      break;
    }
    if (got < 0) {
      return false;
    }
    input_.append(chunk, static_cast<std::size_t>(got));
    ParseHTTPRequest(input_, request_);
  }
  if (request_.requestLineTooLong) {
    log(kLogProblems, "request line longer than %d bytes: refused", VHTTPRequest::kRequestLineMax);
    setPlainAnswer(414, "URI Too Long");
    return true;
  }
  method_ = RequestMethod(input_);
  // A POST the site does not take is refused unread (405).
  if (method_ != VHTTPMethod::kPost || !takesPost(request_.target(input_)) ||
      !request_.contentLength) {
    return true;
  }
  return readBody(deadline);
}

bool VHTTPInput::readBody(std::chrono::steady_clock::time_point deadline) {
  const std::int64_t length = *request_.contentLength;
  if (length < 0) {
    log(kLogProblems, "Content-Length is not a number: refused");
    setPlainAnswer(400, "Bad Request");
    return true;
  }
  // Refused from the header alone: a body that is too long is never read into memory.
  if (static_cast<std::uint64_t>(length) > kBodyMax) {
    log(kLogProblems, "form body of %d bytes is longer than %d: refused", length, kBodyMax);
    setPlainAnswer(413, "Content Too Large");
    return true;
  }
  // The header's blank line may have ended with a CR whose LF had not arrived yet: the body
  // starts after that LF.
  const auto size = static_cast<std::size_t>(length);
  std::size_t start = request_.nextLine;
  bool newlinePending = request_.afterCR;
  char chunk[kReadChunk];
  while (true) {
    if (newlinePending && input_.size() > start) {
      newlinePending = false;
      start += input_[start] == '\n' ? 1 : 0;
    }
    if ((!newlinePending && input_.size() >= start + size) || (newlinePending && size == 0)) {
      break;
    }
    const auto left =
        std::chrono::ceil<std::chrono::seconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      log(kLogProblems, "form body not complete in time: closing");
      return false;
    }
    const std::size_t missing = start + size + (newlinePending ? 1 : 0) - input_.size();
    const int got =
        readData(chunk, std::min(sizeof chunk, missing), static_cast<int>(left.count()));
    if (got <= 0) {
      log(kLogProblems, "form body ended early: closing");
      return false;
    }
    input_.append(chunk, static_cast<std::size_t>(got));
  }
  body_ = input_.substr(start, size);
  return true;
}

void VHTTPInput::closeGently() {
  VStream::closeGently(kDrainSeconds, kDrainMax);
}
