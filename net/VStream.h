#pragma once
// VStream: the base class of every network session (SMTP, POP3, IMAP, password change, HTTP
// servers and the SMTP client). A stream object is made by its dispatcher's factory and
// serves one job after another: an accepted connection (processInput) or an outgoing
// delivery (processOutput). It runs on one pool thread at a time, but not always the same
// one: a session that waits for its client with nothing buffered may park (parkUntil) and
// return; its thread goes back to the pool, and any pool thread later continues it in
// resumeInput (see VStreamDispatch.h, "Parking"). The base class owns the socket and two buffers,
// reads with time-outs, splits input into lines, offers a small scanner for commands, writes with
// time-outs, and tags its log lines with the module, the job number and the peer address.
//
// Threads: everything runs on the thread serving the stream's job except abort(), which the
// closing dispatcher calls, and wakeParked(), which any thread may call. socketLock_ guards changes
// of ioSocket_ against abort()'s shutdown.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/VIPAddress.h"
#include "core/VLog.h"
#include "core/VModule.h"
#include "net/VSocket.h"
#include "net/VSocketAddress.h"
#include "net/VTLSARecord.h"
#include "net/VTLSCertificateCheck.h"

class VStreamDispatch;
class VRFCTextSink;
class VTLSSession;
struct VStreamJob;

// How a message reception (decodeRFCInput) ended.
enum class VRFCInputResult {
  kComplete,     // the end line arrived and everything was stored
  kTooLarge,     // the end line arrived, but the text was over the byte limit and is cut
  kWriteFailed,  // the end line arrived, but storing failed; the stored text is incomplete
  kInputEnded,   // time-out or connection loss before the end line
};

// Why a parked session was taken up again.
enum class VParkWake {
  kInput,    // the socket is readable, closed or failed: a read tells which
  kTimeOut,  // the deadline given to parkUntil passed
  kWake,     // wakeParked() was called (a mailbox changed)
};

// How VStream::readLineOrPark ended.
enum class VLineRead {
  kLine,    // a whole line is in the line buffer
  kParked,  // the line is not whole yet: the session parks with the part read
  kFailed,  // time-out, close, error or a line too long
};

class VStream {
 public:
  using Deadline = std::chrono::steady_clock::time_point;
  static constexpr std::size_t kDefaultReadBufferSize = 4096;
  static constexpr std::size_t kDefaultRespBufferSize = 1024;
  // A command line never grows the line buffer beyond this; longer lines end the read.
  static constexpr std::size_t kMaxRespBufferSize = 64 * 1024;
  // Kept of a word by readStringFromResponse (a 64-byte text buffer).
  static constexpr std::size_t kResponseWordMax = 63;
  // Seconds to wait for each piece of message text.
  static constexpr int kRFCInputTimeOut = 600;
  // Characters of the module name used in log tags.
  static constexpr std::size_t kLogTagNameMax = 22;

  VStream();
  virtual ~VStream();
  VStream(const VStream&) = delete;
  VStream& operator=(const VStream&) = delete;

  // ---- Serving jobs (called by the dispatcher) -------------------------------------------

  // Ties the stream to its dispatcher (and its module, for logging) once, when it is made.
  void attachDispatcher(VStreamDispatch& dispatcher);
  // Serves a job: true when the session parked (parkUntil) and goes on later in resumeJob;
  // false when the job is over and the stream is free for another.
  bool serveJob(VStreamJob& job);
  // Continues a parked session; the same answer as serveJob.
  bool resumeJob(VParkWake why);
  // Ends a parked session without resuming it (the dispatcher closing): cleanup, then the
  // connection is closed.
  void finishParked();
  // The deadline of the park just asked for.
  Deadline parkDeadline() const { return parkDeadline_; }
  // Asks a parked session to be taken up (kWake), or the next park of a running one to end
  // at once. Any thread; never blocks on the session.
  void wakeParked();
  bool wakeRequested() const { return wakeRequest_.load(std::memory_order_acquire); }
  // The dispatcher's bookkeeping: the address group the connection is counted under.
  const std::optional<VIPAddress>& countedAddress() const { return countedAddress_; }
  void setCountedAddress(std::optional<VIPAddress> group) { countedAddress_ = std::move(group); }

  // Requests the session to end, from any thread: sets abortRequest_ and shuts the socket
  // down so that a blocked read or write returns at once. The flag is never cleared.
  void abort();
  bool abortRequested() const { return abortRequest_.load(std::memory_order_acquire); }

  std::int32_t jobID() const { return jobID_; }
  std::int32_t status() const { return status_; }
  const VIPAddress& localAddress() const { return localAddress_; }
  const VIPAddress& remoteAddress() const { return remoteAddress_; }
  const std::string& remoteHostName() const { return remoteHostName_; }
  // The client's port as a PROXY protocol header gave it; 0 for a direct connection.
  std::uint16_t remotePort() const { return remotePort_; }
  const std::string& logTag() const { return logTag_; }
  bool isOutputJob() const { return isOutputJob_; }
  int ioSocket() const { return ioSocket_.get(); }
  VModule* module() const { return theModule_; }
  VStreamDispatch* dispatcher() const { return dispatcher_; }

  // ---- Reading ------------------------------------------------------------------------

  // One receive of at most `size` bytes after waiting up to `timeOutInSeconds` for input.
  // Returns the byte count, 0 when the peer closed, -2 on time-out, -1 on error or abort.
  int readData(void* buffer, std::size_t size, int timeOutInSeconds);
  // The same, waiting until `deadline` at most.
  int readDataUntil(void* buffer, std::size_t size, Deadline deadline);
  // Before a session closes with input it has not read: says that nothing more comes (on a
  // plain connection) and reads and drops what is still on its way, for up to `seconds` and
  // `maxBytes`, so that the close does not reset the connection and lose the last reply the
  // client has not read yet.
  void closeGently(int seconds, std::size_t maxBytes);
  // Empties the input buffer and refills it with one read. 1 when bytes arrived, otherwise
  // the result of readData; failures are logged.
  int readIntoBuffer(int timeOutInSeconds);
  // Reads one line into the line buffer: CR bytes are dropped, LF ends the line and is not
  // stored. False on time-out, close, error, or a line longer than the line buffer may grow
  // (lineTooLong() then tells; the session should answer with an error or close).
  bool readResponse(int timeOutInSeconds);
  // The same with one deadline for the whole line, however slowly its bytes arrive: for a
  // client that must not be held by a peer trickling its replies.
  bool readResponseUntil(Deadline deadline);
  bool lineTooLong() const { return lineTooLong_; }
  // Whether the last failed readResponse or readResponseUntil ran out of time.
  bool readTimedOut() const { return readTimedOut_; }
  // The next line read holds a secret (a password): its log line shows only the first
  // `wordsShown` words (none with 0) and "***".
  void markNextLineSensitive(int wordsShown = 1) {
    sensitiveWords_ = wordsShown;
    sensitiveCommand_ = {};
  }
  // The same, only when the line starts with the word `command` (ASCII case ignored): for a
  // command line that may carry a secret, like AUTH with its initial response.
  void markNextLineSensitiveIf(std::string_view command, int wordsShown) {
    sensitiveWords_ = wordsShown;
    sensitiveCommand_ = command;
  }
  // The next line read may be the rest of an exchange of secrets that the session refused
  // (base64 credentials after a refused AUTH): it is logged as "***" unless its first word
  // is one of `commands` (a static list). A mark set by markNextLineSensitiveIf for the
  // line's own command still applies.
  void markNextLineSensitiveUnless(std::span<const std::string_view> commands) {
    plainCommands_ = commands;
  }
  // Logs "Input: %p" for a line, honouring the sensitive mark (and clearing it). For
  // sessions that split their input themselves.
  void logInputLine(std::string_view line);

  // ---- Scanning the current line (the position only moves forward) ----------------------

  std::string_view responseLine() const;    // the whole current line
  std::string_view restOfResponse() const;  // from the scanner position on
  // The character after skipping blanks and TABs; 0 at the end of the line.
  char scanSpaces();
  // True, and steps past it, when the next non-blank character is `symbol`.
  bool checkSymbol(char symbol);
  // True when the line continues (after blanks) with `keyword`, ASCII case ignored, and, if
  // the keyword ends with a letter or digit, no letter or digit follows; the position then
  // moves past the keyword and the blanks after it.
  bool checkKey(std::string_view keyword);
  // The same without the word-boundary test and without skipping the blanks after it.
  bool checkKeyNoSpace(std::string_view keyword);
  // After blanks, the word up to the next blank or the end of the line; at most 63
  // characters are kept and the rest of a longer word is skipped.
  void readStringFromResponse(std::string& out);
  // After blanks, the value of the decimal digits that follow (no sign; 0 when none);
  // saturates at the largest 32-bit value.
  std::uint32_t readNumberFromResponse();

  // ---- Writing and control ------------------------------------------------------------

  // Sends every byte, looping over partial sends, within `timeOutInSeconds` in all. False
  // (logged) on error, time-out or abort.
  bool writeData(const void* bytes, std::size_t length, int timeOutInSeconds);
  bool writeData(std::string_view data, int timeOutInSeconds);
  void switchStatus(std::int32_t newStatus) { status_ = newStatus; }
  // Closes the connection now (logged "aborting connection" at level 4).
  void abortConnection();

  // Logs with the stream's tag as source and the peer address as line name, when `level`
  // is at most the module's level.
  template <typename... Args>
  void log(int level, std::string_view format, const Args&... args) const {
    if (theModule_ != nullptr && level <= theModule_->logLevel_.load(std::memory_order_relaxed)) {
      LogLine(logTag_.c_str(), remoteHostName_.c_str(), level, format, args...);
    }
  }

  // ---- TLS (VStream_TLS.cpp) ----------------------------------------------------------

  // Starts TLS as the server of this connection, within the handshake time-out. Input
  // already buffered is dropped first: it was sent in the clear before the handshake, and a
  // command carried over would run as if it came under TLS (the STARTTLS injection). False,
  // logged at level 3 with the peer's address, when the handshake failed or TLS is not
  // available; the connection is then of no further use.
  bool startTLS();
  // Starts TLS as the client of an outgoing connection to `serverName`; the certificate is
  // checked (trusted authority, names `serverName`) as `check` says. False (logged) when the
  // handshake failed; the connection is then of no use. Either way certificateProblem()
  // then tells what the check found.
  bool startClientTLS(std::string_view serverName, int timeOutInSeconds,
                      VTLSCertificateCheck check = VTLSCertificateCheck::kNone);
  VTLSCertificateProblem certificateProblem() const { return certificateProblem_; }
  // As startClientTLS, but the certificate must match one of the TLSA `records` (DANE, see
  // VTLSSession::CreateClientDANE); a DANE-TA chain must name one of `referenceNames`.
  bool startClientDANETLS(std::string_view serverName, int timeOutInSeconds,
                          const std::vector<VTLSARecord>& records,
                          const std::vector<std::string>& referenceNames);
  bool isTLSActive() const { return tls_ != nullptr; }
  // The TLS session while TLS is on, else nullptr.
  const VTLSSession* tlsSession() const { return tls_.get(); }
  // "TLSv1.3 TLS_AES_256_GCM_SHA384", with " (resumed)" for a resumed session; empty
  // without TLS.
  std::string tlsDescription() const;
  // Whether input is waiting that poll() on the socket cannot see: bytes in the input
  // buffer or decrypted bytes inside the TLS layer.
  bool hasBufferedInput() const;

  // ---- PROXY protocol (VStream_Proxy.cpp) ---------------------------------------------

  // Reads the PROXY protocol header a connection from a trusted proxy starts with, taking
  // from the socket exactly the header's bytes, within `timeOut`; the session's own bytes
  // stay unread. With a proxied client, the session's peer becomes that client. False,
  // logged with the reason, for a header that is malformed, cut short or late: the
  // connection is then closed without a greeting.
  bool readProxyHeader(std::chrono::milliseconds timeOut);
  // Makes `client` the session's peer: the address relay rules, lists, throttling, SPF,
  // "Received:" lines and log lines use.
  void setClientEnd(const VAddressAndPort& client);

  // ---- Receiving message text (VStream_RFCText.cpp) -----------------------------------

  // Receives a dot-terminated message from the connection into `file`: undoes dot-stuffing,
  // stores every line with CR LF, adds "Date:" and "Message-ID:" headers when missing. The
  // message ends only at CR LF "." CR LF. With `byteLimit` above 0 storing stops past that
  // many bytes and the rest is read and dropped.
  VRFCInputResult decodeRFCInput(VRFCTextSink& file, std::uint64_t byteLimit = 0);
  // The "Received:" header lines of the last message decodeRFCInput read (hops it took).
  std::uint32_t receivedHeaderCount() const { return receivedHeaders_; }

 protected:
  // ---- Hooks ----------------------------------------------------------------------------

  // Sets readBufferSize_ and respBufferSize_ for the next job.
  virtual void setBufferSizes();
  // Serves an accepted connection. The base sends a fixed text.
  virtual void processInput();
  // Serves an output job. The base only reports that it has none.
  virtual void processOutput(const std::shared_ptr<void>& parm);
  // Releases the job's own resources; runs after every job, also after an exception.
  virtual void cleanup();
  // Continues a session that parked; `why` tells what took it up. The base ends it.
  virtual void resumeInput(VParkWake why);

  // ---- Parking (VStream_Park.cpp) ------------------------------------------------------

  // Asks to hand the session to the dispatcher's parker when processInput or resumeInput
  // returns, until input arrives, `deadline` passes or wakeParked() is called; resumeInput
  // then continues it on some pool thread. True: the caller must return at once, touching
  // neither the connection nor the buffers. False when the session cannot park now: input
  // is buffered (TLS included), the session was aborted, or it has no connection; the
  // caller then reads as before. The read and line buffers are released while parked. A
  // wake-up request still standing resumes the session at once (kWake): a session that
  // parks where a wake-up means nothing takes the request first (takeWakeRequest).
  bool parkUntil(Deadline deadline);
  // Reads one line like readResponseUntil(deadline), without holding the thread while the
  // client has not sent it whole: what has arrived is taken without waiting, and when the
  // line is not complete the part read stays with the session, which parks until more comes
  // or the deadline passes (kParked: return at once, and call again from resumeInput; the
  // deadline is the whole line's). kFailed for a closed or failed connection, a deadline
  // passed (readTimedOut()) or a line longer than `lineMax` bytes (lineTooLong()). Where the
  // session cannot park (TLS holds part of a record), it waits here until the deadline.
  VLineRead readLineOrPark(Deadline deadline, std::size_t lineMax = kMaxRespBufferSize);
  // Whether a wake-up was asked for since the last call; clears the request.
  bool takeWakeRequest() { return wakeRequest_.exchange(false, std::memory_order_acq_rel); }
  // Seconds the server side of a TLS handshake may take: the main setting unless a session
  // class is stricter (a client that sends nothing should not hold a channel that long).
  virtual int serverHandshakeTimeOut() const;

  // Builds the log tag from the module, the log symbol and the job number (again, when an
  // output job changes its symbol).
  void makeLogTag();

  // Gives the stream the connection of an output job (after ConnectSocket), so that it is
  // closed after the job and abort() can reach it.
  void setSocket(VSocket socket);

  VSocket ioSocket_;  // the connection; closed between jobs
  std::int32_t jobID_ = 0;
  std::int32_t status_ = 0;
  VStreamDispatch* dispatcher_ = nullptr;  // not owned; outlives its streams
  VModule* theModule_ = nullptr;           // not owned; outlives its streams
  VIPAddress localAddress_;                // the address the peer reached; 0.0.0.0 when unknown
  VIPAddress remoteAddress_;               // 0.0.0.0 when unknown
  std::string remoteHostName_;             // "[a.b.c.d]" or "[IPv6:2001:db8::1]", the log line name
  std::uint16_t remotePort_ = 0;           // from a PROXY protocol header; 0 otherwise

  std::size_t respBufferSize_ = kDefaultRespBufferSize;
  std::size_t inRespBuffer_ = 0;    // length of the current line
  std::size_t respBufferScan_ = 0;  // scanner position in the line
  std::vector<char> respBuffer_;

  std::size_t readBufferSize_ = kDefaultReadBufferSize;
  std::size_t inReadBuffer_ = 0;    // bytes in the input buffer
  std::size_t readBufferScan_ = 0;  // bytes already consumed
  std::vector<char> readBuffer_;

  std::atomic<bool> abortRequest_{false};
  char logSymbol_ = 0;  // an extra letter after the module name in log tags

 private:
  bool startJob(VStreamJob& job);
  // Whether processInput or resumeInput asked to park; clears the request.
  bool takeParkRequest();
  // After a job's work: true when the session asked to park, else it is finished here.
  bool parkOrFinish();
  // Gives the read and line buffers back to the allocator while parked, and takes them
  // again on resume; false when the memory is not there.
  void releaseBuffers();
  bool allocateBuffers();
  void finishJob();
  bool growRespBuffer();
  bool readLine(std::optional<Deadline> deadline, int timeOutInSeconds);
  // How far takeLineBytes came: to the end of the line, to the end of the input buffer, or
  // past the longest line allowed.
  enum class VLineStep { kComplete, kNeedMore, kTooLong };
  // Moves input-buffer bytes into the line buffer up to and including the next LF (not
  // stored; CR bytes are dropped), growing it up to `lineMax` bytes and kMaxRespBufferSize.
  VLineStep takeLineBytes(std::size_t lineMax);
  // The line read failed: no line, and the marks for the next one are dropped.
  void lineFailed();
  // One read of what has arrived, without waiting: 1 when bytes came, -2 when none have, 0
  // when the peer closed, -1 on error or abort (VStream_Park.cpp).
  int readAvailable();
  // Puts the part of a line kept over a park back into the line buffer; false when it does
  // not fit (VStream_Park.cpp).
  bool restoreHeldLine(std::size_t lineMax);
  int fillReadBuffer(Deadline deadline, int timeOutLogLevel);
  static Deadline DeadlineIn(int seconds);
  void closeSocket();

  // VStream_RFCText.cpp
  int nextInputByte();

  // VStream_TLS.cpp
  bool finishHandshake(std::string_view side);
  void endTLS();
  // The client handshake of the session in tls_; `checked` ends the success line.
  bool finishClientHandshake(int timeOutInSeconds, std::string_view checked);

  std::mutex socketLock_;             // guards replacing/closing ioSocket_ against abort()
  std::unique_ptr<VTLSSession> tls_;  // while TLS is on; the stream's thread only
  VTLSCertificateProblem certificateProblem_ = VTLSCertificateProblem::kNone;  // last client TLS
  bool isOutputJob_ = false;
  bool lineTooLong_ = false;
  bool readTimedOut_ = false;
  std::uint32_t receivedHeaders_ = 0;
  bool parkRequest_ = false;
  Deadline parkDeadline_{};
  // The start of a line kept while the session is parked for its rest (readLineOrPark).
  std::string heldLine_;
  std::atomic<bool> wakeRequest_{false};
  std::optional<VIPAddress> countedAddress_;
  int sensitiveWords_ = -1;                          // >= 0: the next line read holds a secret
  std::string_view sensitiveCommand_;                // not empty: ... when it starts with this word
  std::span<const std::string_view> plainCommands_;  // see markNextLineSensitiveUnless
  std::string logTag_;
};
