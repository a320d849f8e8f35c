// Parking: a session that waits for its client with nothing buffered gives its thread back
// to the pool (see VStreamDispatch.h). Only the request is made here; the dispatcher hands
// the stream to its parker once processInput or resumeInput has returned, so that nothing
// of the session runs on two threads at once.

#include "net/VStream.h"

#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <new>

#include "net/VStreamDispatch.h"
#include "net/VTLSSession.h"

bool VStream::parkUntil(Deadline deadline) {
  if (dispatcher_ == nullptr || !ioSocket_ || abortRequested() || hasBufferedInput())
    return false;
  parkRequest_ = true;
  parkDeadline_ = deadline;
  return true;
}

void VStream::wakeParked() {
  wakeRequest_.store(true, std::memory_order_release);
  if (dispatcher_ == nullptr)
    return;
  try {
    dispatcher_->wakeParked(this);
  } catch (const std::exception&) {
    // Out of memory while posting: the request stays, and the session's deadline comes.
    log(1, "cannot wake a parked session");
  }
}

VLineRead VStream::readLineOrPark(Deadline deadline, std::size_t lineMax) {
  inRespBuffer_ = respBufferScan_ = 0;
  lineTooLong_ = false;
  readTimedOut_ = false;
  VLineStep step = restoreHeldLine(lineMax) ? takeLineBytes(lineMax) : VLineStep::kTooLong;
  while (step == VLineStep::kNeedMore) {
    int got = readAvailable();
    if (got == -2 && std::chrono::steady_clock::now() >= deadline) {
      log(3, "stream read timeout");
      readTimedOut_ = true;
      lineFailed();
      return VLineRead::kFailed;
    }
    if (got == -2) {
      // The part read waits with the session; the thread goes back to the pool.
      try {
        heldLine_.assign(respBuffer_.data(), inRespBuffer_);
      } catch (const std::bad_alloc&) {
        heldLine_.clear();
      }
      if (heldLine_.size() == inRespBuffer_ && parkUntil(deadline))
        return VLineRead::kParked;
      std::string().swap(heldLine_);
      // Cannot park (TLS holds part of a record, say): wait on this thread instead.
      got = fillReadBuffer(deadline, 3);
    }
    if (got != 1) {
      lineFailed();
      return VLineRead::kFailed;
    }
    step = takeLineBytes(lineMax);
  }
  if (step == VLineStep::kTooLong) {
    // Past the cap the line is refused, not cut: a cut command could mean something else.
    log(3, "input line too long");
    lineTooLong_ = true;
    std::string().swap(heldLine_);
    lineFailed();
    return VLineRead::kFailed;
  }
  logInputLine(responseLine());
  return VLineRead::kLine;
}

bool VStream::restoreHeldLine(std::size_t lineMax) {
  if (heldLine_.empty())
    return true;
  if (heldLine_.size() > lineMax)
    return false;
  while (respBuffer_.size() <= heldLine_.size()) {
    if (!growRespBuffer())
      return false;
  }
  std::memcpy(respBuffer_.data(), heldLine_.data(), heldLine_.size());
  inRespBuffer_ = heldLine_.size();
  std::string().swap(heldLine_);
  return true;
}

int VStream::readAvailable() {
  inReadBuffer_ = readBufferScan_ = 0;
  if (!ioSocket_ || abortRequested())
    return -1;
  int got = -1;
  if (tls_) {
    got = tls_->read(readBuffer_.data(), readBuffer_.size(), std::chrono::steady_clock::now(),
                     abortRequest_);
  } else {
    ssize_t received = -1;
    do {
      received = recv(ioSocket_.get(), readBuffer_.data(), readBuffer_.size(), MSG_DONTWAIT);
    } while (received < 0 && errno == EINTR);
    if (received >= 0)
      got = static_cast<int>(received);
    else if (errno == EAGAIN || errno == EWOULDBLOCK)
      got = -2;
  }
  if (got > 0) {
    inReadBuffer_ = static_cast<std::size_t>(got);
    return 1;
  }
  if (got == 0)
    log(3, "stream read failed: the peer has closed its end");
  else if (got == -1)
    log(3, "stream read failed. %e", errno);
  return got;
}
