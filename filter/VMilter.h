#pragma once
// VMilter: the connection to one mail filter, the server being the client of the mail filter
// protocol (see VMilterProtocol.h). It connects and negotiates on first use, sends each stage
// of a session with the macros of that stage, and returns the filter's verdict. Every read and
// write has its deadline (the connect, command and end-of-message time-outs), so a filter that
// never answers, closes or sends garbage cannot hold the session: it gets its default action,
// the connection is closed, and the next use opens a new one.
//
// Threads: an object belongs to one SMTP session at a time.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/VStatus.h"
#include "filter/VMilterProtocol.h"
#include "net/VSocket.h"

using VMilterMacros = std::vector<std::pair<std::string, std::string>>;

// What a failing filter gives.
enum class VMilterDefault { kTempFail, kAccept, kReject };

struct VMilterConfig {
  std::string address;      // "inet:HOST:PORT" or "unix:PATH"
  int connectTimeOut = 30;  // seconds
  int commandTimeOut = 30;
  int endTimeOut = 300;
  VMilterDefault defaultAction = VMilterDefault::kTempFail;
};

// What the changes of the filters to one message may still take: bytes as MilterChangeCost
// counts them (headers, addresses, a new body), recipients added, and header changes (each
// made by a scan of the header block). A filter going past one fails, so that it can neither
// fill the server's memory, nor grow a message without end, nor keep the CPU busy.
struct VMilterChangeLimits {
  std::uint64_t bytes = UINT64_MAX;
  std::uint64_t recipients = UINT64_MAX;
  std::uint64_t headerChanges = UINT64_MAX;
  // Takes `change` off what is left: OK, or why it does not fit (what is left is then 0).
  VStatus take(const VMilterReply& change);
};

// A filter's answer to one stage.
struct VMilterVerdict {
  enum class Kind { kContinue, kAccept, kReject, kTempFail, kDiscard, kSkip };
  Kind kind = Kind::kContinue;
  // The SMTP reply the filter chose ("550 5.7.1 ..."), empty for the server's own text.
  std::string reply;
  // Set when the verdict is the default action of a failed filter.
  bool failed = false;
};

class VMilter {
 public:
  explicit VMilter(VMilterConfig config) : config_(std::move(config)) {}
  ~VMilter();
  VMilter(const VMilter&) = delete;
  VMilter& operator=(const VMilter&) = delete;

  const VMilterConfig& config() const { return config_; }
  // Whether a negotiated connection is open.
  bool isOpen() const { return socket_.isOpen(); }
  // The negotiated options (valid while open).
  const VMilterOptions& options() const { return options_; }
  // Why the last failure happened, for the log.
  const std::string& lastError() const { return lastError_; }

  // Connects and negotiates, unless open already.
  VStatus open();

  // The stages. Each opens the connection if needed, sends the stage's macros (those the
  // filter asked for, or all of `macros`), the command, and reads the answer unless the
  // filter said it does not answer it; a step the filter does not want is a plain continue.
  VMilterVerdict connect(const VMilterMacros& macros, std::string_view hostName, char family,
                         std::uint16_t port, std::string_view address);
  VMilterVerdict helo(const VMilterMacros& macros, std::string_view name);
  // `args`: the address in angle brackets, then each ESMTP parameter.
  VMilterVerdict mail(const VMilterMacros& macros, const std::vector<std::string>& args);
  VMilterVerdict recipient(const VMilterMacros& macros, const std::vector<std::string>& args);
  VMilterVerdict data(const VMilterMacros& macros);
  // `value` without the blank after the colon, unless the filter negotiated leading space;
  // folded lines joined by LF.
  VMilterVerdict header(std::string_view name, std::string_view value);
  VMilterVerdict endOfHeaders(const VMilterMacros& macros);
  // One piece of the body of at most kMilterChunkMax bytes, CR LF line ends, no dot-stuffing.
  VMilterVerdict body(std::string_view chunk);
  // The end of the message: the changes the filter makes come in `changes`, in order. The
  // whole answer, progress packets included, must come within the end-of-message time-out;
  // a change CheckMilterChange refuses, or changes past `limits`, fail the filter (and leave
  // `changes` for the caller to drop).
  VMilterVerdict endOfMessage(const VMilterMacros& macros, std::vector<VMilterReply>& changes,
                              const VMilterChangeLimits& limits = {});
  // The message ended without its end (RSET, a refusal, a closed session): the filter forgets
  // it and waits for the next one on the same connection.
  void abort();
  // Ends the session with the filter and closes.
  void quit();

 private:
  using Clock = std::chrono::steady_clock;
  // The verdict of a failure: logged text kept, connection closed, the default action.
  VMilterVerdict fail(std::string reason);
  VStatus connectSocket(Clock::time_point deadline);
  VStatus negotiate(Clock::time_point deadline);
  VStatus send(VMilterCommand command, std::string_view data, Clock::time_point deadline);
  VStatus sendMacros(VMilterCommand command, VMilterStage stage, const VMilterMacros& macros,
                     Clock::time_point deadline);
  // Reads one reply, skipping progress packets, by `deadline`: progress never moves it, so a
  // filter cannot hold the session with progress alone.
  VResult<VMilterReply> readReply(Clock::time_point deadline);
  VStatus readPacket(Clock::time_point deadline);
  // Sends a stage and reads its verdict.
  VMilterVerdict step(VMilterCommand command, std::string_view data, std::uint32_t skipBit,
                      std::uint32_t noReplyBit, VMilterStage stage, const VMilterMacros* macros,
                      bool bodyStep = false);
  VMilterVerdict verdictOf(const VMilterReply& reply, bool bodyStep);

  VMilterConfig config_;
  VSocket socket_;
  VMilterOptions options_;
  VMilterPacketReader reader_;
  std::string lastError_;
};
