/*
 * Runs one stream job at a time on a serving thread. serveJob resets per-job state, optionally
 * reads a proxy header and starts TLS, then runs the processInput or processOutput hook.
 * parkOrFinish then either parks the connection (buffers freed, socket kept) for a later
 * resumeJob, or ends it through finishJob. Reads go through readDataUntil, over poll/recv or the
 * TLS session, into readBuffer_; readLine assembles lines in respBuffer_; writeData sends until
 * done or a deadline. abort may come from another thread, so it and the socket setters take
 * socketLock_.
 */
#include "net/VStream.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <exception>
#include <new>

#include "core/VServer.h"
#include "core/VUtilities_Address.h"
#include "core/VUtilities_Text.h"
#include "net/VSocketAddress.h"
#include "net/VStreamDispatch.h"
#include "net/VStreamJob.h"
#include "net/VTCP.h"
#include "net/VTLSSession.h"

namespace {

constexpr char tPlaceholderReply[] = "this port serves no protocol\r\n";

// Milliseconds for poll(), clamped to what it takes; negative means "no time left".
int PollMilliseconds(std::chrono::steady_clock::time_point deadline) {
  // For a deadline 2.5 s away this gives 2500; a deadline already past gives 0, so poll returns at
  // once.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
  if (left <= 0)
    return 0;
  return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

// While it lives, the dispatcher knows that this thread waits for its peer.
class VPeerWait {
 public:
  // Constructor and destructor pair peerWaitBegins with peerWaitEnds even when the wait ends by
  // exception.
  explicit VPeerWait(VStreamDispatch* dispatcher) : dispatcher_(dispatcher) {
    if (dispatcher_ != nullptr)
      dispatcher_->peerWaitBegins();
  }
  ~VPeerWait() {
    if (dispatcher_ != nullptr)
      dispatcher_->peerWaitEnds();
  }
  VPeerWait(const VPeerWait&) = delete;
  VPeerWait& operator=(const VPeerWait&) = delete;

 private:
  VStreamDispatch* dispatcher_;
};

// poll() on one descriptor until `deadline`, counted as a wait for the peer when it may block.
int WaitForPeer(VStreamDispatch* dispatcher, pollfd& pfd, VStream::Deadline deadline) {
  // A zero-timeout poll first, so a descriptor that is already ready is never reported to the
  // dispatcher as a wait.
  const int ready = poll(&pfd, 1, 0);
  if (ready != 0)
    return ready;
  const VPeerWait waiting(dispatcher);
  return poll(&pfd, 1, PollMilliseconds(deadline));
}

}  // namespace

VStream::VStream() = default;
VStream::~VStream() = default;

// ---- Life cycle ---------------------------------------------------------------------------

void VStream::attachDispatcher(VStreamDispatch& dispatcher) {
  dispatcher_ = &dispatcher;
  theModule_ = dispatcher.module();
  makeLogTag();
}

// Returns true when the connection was parked and kept, and false when the job was finished.
bool VStream::serveJob(VStreamJob& job) {
  parkRequest_ = false;
  if (startJob(job)) {
    try {
      if (isOutputJob_) {
        processOutput(job.outputParm);
      } else {
        log(4, "got connection on %i", localAddress_.text());
        // A positive proxy time-out means a proxy header must come first; if it or implicit TLS
        // fails, processInput is skipped and the job still ends through parkOrFinish.
        const bool proxied = job.proxyHeaderTimeOut.count() > 0;
        if ((!proxied || readProxyHeader(job.proxyHeaderTimeOut)) &&
            (!job.implicitTLS || startTLS())) {
          processInput();
        }
      }
    } catch (...) {
      // One session's fault ends its own job only; the thread serves the next one.
      log(3, "exception raised");
      // A park request made before the exception is dropped, so the faulty connection is finished
      // rather than parked.
      parkRequest_ = false;
    }
  }
  return parkOrFinish();
}

bool VStream::resumeJob(VParkWake why) {
  // Parking freed the buffers, so they are allocated again before the resume hook runs.
  if (!allocateBuffers()) {
    finishJob();
    return false;
  }
  try {
    resumeInput(why);
  } catch (...) {
    log(3, "exception raised");
    parkRequest_ = false;
  }
  return parkOrFinish();
}

bool VStream::parkOrFinish() {
  if (takeParkRequest())
    return true;
  finishJob();
  return false;
}

void VStream::finishParked() {
  finishJob();
}

// The request is consumed whether or not it is honoured.
bool VStream::takeParkRequest() {
  if (!parkRequest_)
    return false;
  parkRequest_ = false;
  // Asked for, but something read meanwhile (the request must be the last thing done).
  if (hasBufferedInput() || !ioSocket_ || abortRequested())
    return false;
  // Only the buffers go; the socket and any TLS session stay for resumeJob.
  releaseBuffers();
  return true;
}

// Prepares the fields and buffers of a job; false when the buffers cannot be had.
bool VStream::startJob(VStreamJob& job) {
  jobID_ = job.jobID;
  status_ = 0;
  // Everything the previous job left is reset before this one's socket is attached.
  respBufferScan_ = inRespBuffer_ = 0;
  inReadBuffer_ = readBufferScan_ = 0;
  lineTooLong_ = false;
  readTimedOut_ = false;
  // A mark set for the last connection (a refused AUTH's lines, say) is not this one's.
  sensitiveWords_ = -1;
  sensitiveCommand_ = {};
  plainCommands_ = {};
  // Swapping with an empty string frees the held line's capacity, which clear() would keep.
  std::string().swap(heldLine_);
  wakeRequest_.store(false, std::memory_order_release);
  endTLS();
  isOutputJob_ = job.kind == VStreamJob::Kind::kOutput;
  localAddress_ = remoteAddress_ = VIPAddress();
  remotePort_ = 0;
  remoteHostName_.clear();
  if (!isOutputJob_) {
    remoteAddress_ = job.remoteAddress;
    // The host name starts as the address literal until something sets a real name.
    remoteHostName_ = remoteAddress_.literal();
    // If getsockname fails, the local address stays the empty default.
    if (const auto local = GetLocalEnd(job.socket.get())) {
      localAddress_ = local->address;
    }
    setSocket(std::move(job.socket));
  }
  makeLogTag();
  return allocateBuffers();
}

bool VStream::allocateBuffers() {
  try {
    setBufferSizes();
    // At least 2 bytes, so a one-byte line plus its terminating zero fits; the read buffer needs
    // at least 1 byte for recv. A hook that sets both to 0 gets 2 and 1.
    respBufferSize_ = std::clamp<std::size_t>(respBufferSize_, 2, kMaxRespBufferSize);
    readBufferSize_ = std::max<std::size_t>(readBufferSize_, 1);
    respBuffer_.assign(respBufferSize_, 0);
    readBuffer_.assign(readBufferSize_, 0);
  } catch (const std::bad_alloc&) {
    log(1, "%s", VNotEnoughMemory);
    return false;
  }
  respBufferScan_ = inRespBuffer_ = 0;
  inReadBuffer_ = readBufferScan_ = 0;
  return true;
}

void VStream::releaseBuffers() {
  std::vector<char>().swap(respBuffer_);
  std::vector<char>().swap(readBuffer_);
  respBufferScan_ = inRespBuffer_ = 0;
  inReadBuffer_ = readBufferScan_ = 0;
  if (tls_)
    tls_->releaseIdleBuffers();
}

void VStream::finishJob() {
  try {
    // cleanup runs before the buffers and the socket go, so a subclass may still use them there;
    // an exception from it is logged and does not stop the close.
    cleanup();
  } catch (...) {
    log(3, "exception raised");
  }
  std::vector<char>().swap(respBuffer_);
  std::vector<char>().swap(readBuffer_);
  std::string().swap(heldLine_);
  endTLS();
  if (ioSocket_) {
    log(4, "closing connection");
    closeSocket();
  }
  log(4, "releasing stream");
}

void VStream::makeLogTag() {
  std::string tag;
  if (theModule_ != nullptr) {
    tag.assign(theModule_->name(),
               std::min(kLogTagNameMax, std::char_traits<char>::length(theModule_->name())));
  }
  if (logSymbol_ != 0)
    tag.push_back(logSymbol_);
  char number[8];
  // Five digits of the job number: job 1234567 gives "-34567". Eight bytes hold the dash, five
  // digits and the zero.
  std::snprintf(number, sizeof(number), "-%05d", static_cast<int>(jobID_ % 100000));
  tag += number;
  logTag_ = std::move(tag);
}

void VStream::setSocket(VSocket socket) {
  // Taken so abort on another thread sees either the old socket or the new one, never one
  // half-set.
  std::lock_guard<std::mutex> guard(socketLock_);
  ioSocket_ = std::move(socket);
  // An abort that arrived before the socket existed still has to reach it.
  if (abortRequested() && ioSocket_)
    shutdown(ioSocket_.get(), SHUT_RDWR);
}

void VStream::closeSocket() {
  std::lock_guard<std::mutex> guard(socketLock_);
  ioSocket_.close();
}

// ---- Hooks --------------------------------------------------------------------------------

void VStream::setBufferSizes() {
  readBufferSize_ = kDefaultReadBufferSize;
  respBufferSize_ = kDefaultRespBufferSize;
}

void VStream::processInput() {
  writeData(tPlaceholderReply, 10);
}

void VStream::processOutput(const std::shared_ptr<void>&) {
  ConsoleLine("stream output is not supported");
}

void VStream::cleanup() {}

void VStream::resumeInput(VParkWake) {}

// ---- Control ------------------------------------------------------------------------------

void VStream::abort() {
  // The exchange makes only the first abort log, while each call still shuts the socket down.
  if (!abortRequest_.exchange(true, std::memory_order_acq_rel) && theModule_ != nullptr) {
    // Logged under the module's name: the tag and peer fields belong to the stream's thread.
    theModule_->log(0, "abort request");
  }
  std::lock_guard<std::mutex> guard(socketLock_);
  // shutdown rather than close: a poll or recv blocked on the owning thread wakes, and the
  // descriptor stays valid until that thread closes it.
  if (ioSocket_)
    shutdown(ioSocket_.get(), SHUT_RDWR);
}

void VStream::abortConnection() {
  if (ioSocket_) {
    log(4, "aborting connection");
    closeSocket();
  }
}

// ---- Reading ------------------------------------------------------------------------------

void VStream::closeGently(int seconds, std::size_t maxBytes) {
  // With TLS active the write side is left open.
  if (!isTLSActive()) {
    (void)::shutdown(ioSocket(), SHUT_WR);
  }
  const Deadline deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  char chunk[4096];
  std::size_t drained = 0;
  // Draining ends on maxBytes, abort, the deadline, the peer's close, or an error.
  while (drained < maxBytes && !abortRequested() && std::chrono::steady_clock::now() < deadline) {
    const int got = readDataUntil(chunk, sizeof chunk, deadline);
    if (got <= 0) {
      return;
    }
    drained += static_cast<std::size_t>(got);
  }
}

int VStream::readData(void* buffer, std::size_t size, int timeOutInSeconds) {
  return readDataUntil(buffer, size, DeadlineIn(timeOutInSeconds));
}

int VStream::readDataUntil(void* buffer, std::size_t size, Deadline deadline) {
  // Results: -1 for no socket, abort or error; -2 for time-out; 0 when the peer closed; otherwise
  // the number of bytes read.
  if (!ioSocket_ || abortRequested())
    return -1;
  // Clamped because the count is returned as an int.
  size = std::min<std::size_t>(size, INT_MAX);
  if (tls_) {
    // The whole TLS read counts as a wait for the peer.
    const VPeerWait waiting(dispatcher_);
    return tls_->read(buffer, size, deadline, abortRequest_);
  }
  for (;;) {
    pollfd pfd{ioSocket_.get(), POLLIN, 0};
    const int ready = WaitForPeer(dispatcher_, pfd, deadline);
    if (ready < 0) {
      // After EINTR the poll is repeated with the same deadline, so the total wait does not grow.
      if (errno == EINTR)
        continue;
      return -1;
    }
    if (ready == 0)
      return -2;
    const ssize_t got = recv(ioSocket_.get(), buffer, size, 0);
    // EAGAIN after a ready poll is a spurious wake-up; it goes back to poll rather than failing.
    if (got < 0 && (errno == EINTR || errno == EAGAIN))
      continue;
    if (got < 0)
      return -1;
    return static_cast<int>(got);
  }
}

int VStream::readIntoBuffer(int timeOutInSeconds) {
  // Short time-outs are logged at level 5 and those of 60 seconds or more at level 3.
  return fillReadBuffer(DeadlineIn(timeOutInSeconds), timeOutInSeconds < 60 ? 5 : 3);
}

int VStream::fillReadBuffer(Deadline deadline, int timeOutLogLevel) {
  // readLine calls this only after every buffered byte has been scanned, so resetting loses
  // nothing.
  inReadBuffer_ = readBufferScan_ = 0;
  const int result = readDataUntil(readBuffer_.data(), readBuffer_.size(), deadline);
  readTimedOut_ = result == -2;
  if (result > 0) {
    inReadBuffer_ = static_cast<std::size_t>(result);
    return 1;
  }
  if (result == -2) {
    log(timeOutLogLevel, "stream read timeout");
  } else if (result == 0) {
    log(3, "stream read failed: the peer has closed its end");
  } else {
    log(3, "stream read failed. %e", errno);
  }
  return result;
}

VStream::Deadline VStream::DeadlineIn(int seconds) {
  // A negative time-out means a deadline of now.
  return std::chrono::steady_clock::now() + std::chrono::seconds(std::max(seconds, 0));
}

bool VStream::growRespBuffer() {
  // Sizes double (2, 4, 8, ...) and are refused past kMaxRespBufferSize; a failed allocation keeps
  // the old buffer.
  const std::size_t newSize = respBuffer_.size() * 2;
  if (newSize > kMaxRespBufferSize)
    return false;
  try {
    respBuffer_.resize(newSize);
  } catch (const std::bad_alloc&) {
    return false;
  }
  respBufferSize_ = newSize;
  return true;
}

bool VStream::readResponse(int timeOutInSeconds) {
  return readLine(std::nullopt, timeOutInSeconds);
}

bool VStream::readResponseUntil(Deadline deadline) {
  return readLine(deadline, 0);
}

bool VStream::readLine(std::optional<Deadline> deadline, int timeOutInSeconds) {
  // Only the line buffer is reset. Bytes already read after the previous line's '\n' are used
  // before any new read.
  inRespBuffer_ = respBufferScan_ = 0;
  lineTooLong_ = false;
  readTimedOut_ = false;
  VLineStep step = takeLineBytes(kMaxRespBufferSize);
  while (step == VLineStep::kNeedMore) {
    // Without a deadline each read waits the full time-out anew; with one, a peer that
    // trickles a byte at a time still has only until then.
    if ((deadline ? fillReadBuffer(*deadline, 3) : readIntoBuffer(timeOutInSeconds)) != 1) {
      lineFailed();
      return false;
    }
    step = takeLineBytes(kMaxRespBufferSize);
  }
  if (step == VLineStep::kTooLong) {
    // Past the cap the line is refused, not cut: a cut command could mean something else.
    log(3, "input line too long");
    lineTooLong_ = true;
    lineFailed();
    return false;
  }
  logInputLine(responseLine());
  return true;
}

VStream::VLineStep VStream::takeLineBytes(std::size_t lineMax) {
  // A '\r' is dropped wherever it appears, not only before '\n': "a\rb\n" gives "ab".
  while (readBufferScan_ < inReadBuffer_) {
    const char byte = readBuffer_[readBufferScan_++];
    if (byte == '\n') {
      respBuffer_[inRespBuffer_] = 0;
      return VLineStep::kComplete;
    }
    if (byte == '\r')
      continue;
    // Keep one byte free so the line can be handed on with a terminating zero.
    if (inRespBuffer_ >= lineMax || (inRespBuffer_ + 1 >= respBuffer_.size() && !growRespBuffer()))
      return VLineStep::kTooLong;
    respBuffer_[inRespBuffer_++] = byte;
  }
  return VLineStep::kNeedMore;
}

void VStream::lineFailed() {
  inRespBuffer_ = 0;
  // Sensitivity marks apply to one line only; a failed line drops them so the next line is not
  // hidden by mistake.
  sensitiveWords_ = -1;
  plainCommands_ = {};
}

void VStream::logInputLine(std::string_view line) {
  const std::string_view firstWord = line.substr(0, line.find_first_of(" \t"));
  const bool sensitiveCommand =
      !sensitiveCommand_.empty() && EqualStringsNoCase(firstWord, sensitiveCommand_);
  // With no sensitive command named, sensitiveWords_ applies to whatever line comes next; with one
  // named, it applies only when the first word matches.
  int wordsShown = sensitiveCommand_.empty() ? sensitiveWords_ : -1;
  if (sensitiveCommand) {
    wordsShown = sensitiveWords_;
  } else if (!plainCommands_.empty()) {
    // What may be the rest of an exchange of secrets is hidden whole, unless it is a command.
    wordsShown = 0;
    // Under plainCommands_, a line starting with one of those commands is shown whole and any
    // other line is hidden entirely.
    for (const std::string_view command : plainCommands_) {
      if (EqualStringsNoCase(firstWord, command)) {
        wordsShown = -1;
      }
    }
  }
  // The marks are spent on this line, whatever it held.
  sensitiveWords_ = -1;
  plainCommands_ = {};
  if (wordsShown < 0) {
    log(5, "Input: %p", VLogBytes{line.data(), line.size()});
    return;
  }
  // Keep the command words so the log still tells what happened, never the secret.
  std::size_t shown = 0;
  // With 2 words shown, "AUTH PLAIN secret" logs "AUTH PLAIN" followed by the marker.
  for (int word = 0; word < wordsShown && shown < line.size(); ++word) {
    while (shown < line.size() && (line[shown] == ' ' || line[shown] == '\t'))
      ++shown;
    while (shown < line.size() && line[shown] != ' ' && line[shown] != '\t')
      ++shown;
  }
  log(5, "Input: %p ***", VLogBytes{line.data(), shown});
}

// ---- Writing ------------------------------------------------------------------------------

bool VStream::writeData(const void* bytes, std::size_t length, int timeOutInSeconds) {
  log(5, "Output: %p", VLogBytes{bytes, length});
  const char* next = static_cast<const char*>(bytes);
  std::size_t sent = 0;
  // One deadline bounds the whole write, however many partial sends it takes.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(std::max(timeOutInSeconds, 0));
  if (tls_ && ioSocket_) {
    const VPeerWait waiting(dispatcher_);
    // The TLS session writes the whole buffer under the same deadline and abort flag.
    const VStatus written = tls_->write(bytes, length, deadline, abortRequest_);
    if (!written.ok()) {
      log(3, "write error: %s", written.text());
    }
    return written.ok();
  }
  while (sent < length) {
    if (!ioSocket_ || abortRequested()) {
      log(3, "write error: sent %d of %d bytes", sent, length);
      return false;
    }
    pollfd pfd{ioSocket_.get(), POLLOUT, 0};
    const int ready = WaitForPeer(dispatcher_, pfd, deadline);
    if (ready < 0 && errno == EINTR)
      continue;
    if (ready <= 0) {
      // A peer that stops reading must not hold this thread for ever.
      log(3, "write error: sent %d of %d bytes", sent, length);
      return false;
    }
    const ssize_t put =
        send(ioSocket_.get(), next + sent, length - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (put < 0) {
      if (errno == EINTR || errno == EAGAIN)
        continue;
      log(3, "write error: %d", errno);
      return false;
    }
    // A partial send loops to poll again for the rest.
    sent += static_cast<std::size_t>(put);
  }
  return true;
}

bool VStream::writeData(std::string_view data, int timeOutInSeconds) {
  return writeData(data.data(), data.size(), timeOutInSeconds);
}
