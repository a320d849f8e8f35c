/*
 * Runs one ManageSieve connection: it opens the window before login, sends the capabilities and
 * then the OK greeting, and loops reading whole commands, their literals included, which it parses
 * and passes to runCommand. Whether userAccount_ is set decides the read deadline, the literal
 * allowance and the counting of bad commands. A failed write sets ended_ in send, which stops the
 * loop. The loop also ends on a lost connection, a time-out, an oversized line or literal, LOGOUT,
 * or too many bad commands before login.
 */
#include "access/VManageSieveInput.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>

#include "access/VManageSieve.h"

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

VManageSieveInput::~VManageSieveInput() = default;

void VManageSieveInput::processInput() {
  ended_ = false;
  badCommands_ = 0;
  userName_.clear();
  const int noDelay = 1;
  // Replies go out as small separate writes; without Nagle's delay each one leaves at once.
  setsockopt(ioSocket(), IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
  // The window comes first, so that a session over the pre-login share gets only BYE and no
  // greeting.
  if (!startPreLogin() || !sendCapabilities() || !sendOK(tGreetingReady)) {
    return;
  }
  std::string command;
  while (!ended_ && !abortRequested()) {
    const VCommandRead read = readCommand(command);
    if (read == VCommandRead::kLost) {
      break;
    }
    if (read == VCommandRead::kTimedOut) {
      // Only a session not logged in is told why; after login a time-out closes without a reply.
      if (!userAccount_) {
        log(kLogProblems, "no login in time: closing");
        sendReply("BYE", "", tLoginTimeOutText);
      }
      break;
    }
    if (read != VCommandRead::kRead) {
      // What follows a refused line or literal cannot be told from a command: end here.
      sendReply("BYE", "", read == VCommandRead::kTooLong ? tLineTooLong : tLiteralTooLarge);
      break;
    }
    std::string error;
    const std::optional<VManageSieveCommand> parsed = ParseManageSieveCommand(command, error);
    if (!parsed) {
      // After login a line that does not parse costs nothing but its NO.
      badCommands_ += userAccount_ ? 0 : 1;
      ended_ = !sendNo(error);
    } else {
      ended_ = !runCommand(*parsed);
    }
    // `!ended_` keeps a BYE from following a failed write or a LOGOUT.
    if (!userAccount_ && badCommands_ >= kBadCommandsBeforeLogin && !ended_) {
      log(kLogProblems, "too many bad commands before login: closing");
      sendReply("BYE", "", tTooManyBadCommands);
      break;
    }
    // The largest command of a session must not stay with it for the rest of it.
    if (command.capacity() > kMaxRespBufferSize) {
      std::string().swap(command);
    }
  }
}

bool VManageSieveInput::readCommandLine(Clock::time_point deadline, bool secret) {
  if (secret) {
    markNextLineSensitive(0);
  } else if (!userAccount_) {
    // AUTHENTICATE carries the credentials as its third word.
    markNextLineSensitiveIf("AUTHENTICATE", 2);
  }
  return readResponseUntil(deadline);
}

bool VManageSieveInput::startPreLogin() {
  if (preLogin_.start(*this)) {
    return true;
  }
  log(kLogProblems, "too many connections that have not logged in: closing");
  sendReply("BYE", "", VManageSieve::tTooManyNotLoggedIn);
  return false;
}

// The deadline is fixed once for the whole command, so a client that sends its lines and literals
// slowly cannot stretch it piece by piece. Lines are joined, and each line ending in a literal
// announcement gets a CRLF and its bytes, after which the next line continues the same command.
VManageSieveInput::VCommandRead VManageSieveInput::readCommand(std::string& command, bool secret) {
  command.clear();
  const Clock::time_point deadline = userAccount_
                                         ? Clock::now() + std::chrono::seconds(kReadTimeOut)
                                         : preLogin_.nextReadDeadline();
  const std::uint64_t literalMax = userAccount_ ? kLiteralMax : kLiteralMaxBeforeLogin;
  std::uint64_t literals = 0;
  for (;;) {
    if (!readCommandLine(deadline, secret)) {
      if (lineTooLong()) {
        return VCommandRead::kTooLong;
      }
      return readTimedOut() ? VCommandRead::kTimedOut : VCommandRead::kLost;
    }
    const std::string_view line = responseLine();
    if (command.size() + line.size() > kCommandMax) {
      return VCommandRead::kTooLong;
    }
    command += line;
    const std::optional<VManageSieveLiteral> literal = ManageSieveTrailingLiteral(line);
    if (!literal) {
      // Only a blank line before anything else is skipped; after a literal, an empty line ends the
      // command.
      if (command.empty()) {
        continue;  // an empty line is no command
      }
      return VCommandRead::kRead;
    }
    literals += literal->count;
    // The 2 counts the CRLF added below. Before login, a single {5000} already exceeds the 4096
    // allowed, and so do two {3000} literals together.
    if (literals > literalMax || command.size() + 2 + literal->count > kCommandMax) {
      log(kLogProblems, "literal of %d bytes refused (%d in the command)", literal->count,
          literals);
      return VCommandRead::kLiteralTooLarge;
    }
    // A synchronizing {n} waits for this go-ahead before its bytes come; {n+} gets none.
    if (literal->synchronizing && !send("OK\r\n")) {
      return VCommandRead::kLost;
    }
    command += "\r\n";
    if (!readLiteralData(literal->count, command, deadline)) {
      return VCommandRead::kLost;
    }
  }
}

// The line reader may have read past the line, so the bytes left in readBuffer_ are taken first,
// and the socket is read only once they are used up.
bool VManageSieveInput::readLiteralData(std::uint64_t count, std::string& out,
                                        Clock::time_point deadline) {
  // The bytes are never logged: a literal may hold credentials.
  while (count > 0) {
    if (readBufferScan_ >= inReadBuffer_) {
      readBufferScan_ = inReadBuffer_ = 0;
      const int got = readDataUntil(readBuffer_.data(), readBuffer_.size(), deadline);
      if (got <= 0) {
        if (got == -2) {
          log(kLogProblems, "time-out in a literal");
        }
        return false;
      }
      inReadBuffer_ = static_cast<std::size_t>(got);
    }
    // `take` never exceeds the buffered bytes, so it fits a size_t.
    const std::size_t take =
        static_cast<std::size_t>(std::min<std::uint64_t>(count, inReadBuffer_ - readBufferScan_));
    out.append(readBuffer_.data() + readBufferScan_, take);
    readBufferScan_ += take;
    count -= take;
  }
  return true;
}

// CAPABILITY, LOGOUT, NOOP and STARTTLS work in any state. Before login, AUTHENTICATE is the only
// other command, and anything else counts as a bad command.
bool VManageSieveInput::runCommand(const VManageSieveCommand& command) {
  const std::string& name = command.name;
  if (name == "CAPABILITY") {
    return command.arguments.empty() ? sendCapabilities() && sendOK() : sendNo(tWrongArguments);
  }
  if (name == "LOGOUT") {
    // LOGOUT ends the session whether or not its OK was written.
    sendOK(tLogout);
    return false;
  }
  if (name == "NOOP") {
    if (command.arguments.size() == 1 && command.arguments[0].isString) {
      // RFC 5804 2.14: the string comes back in a TAG response code.
      return sendReply("OK", "TAG " + ManageSieveString(command.arguments[0].text), "Done");
    }
    return command.arguments.empty() ? sendOK("Done") : sendNo(tWrongArguments);
  }
  if (name == "STARTTLS") {
    return startTLSCommand(command);
  }
  if (!userAccount_) {
    if (name == "AUTHENTICATE") {
      authenticateCommand(command);
      return true;
    }
    ++badCommands_;
    return sendNo(name == "HAVESPACE" || name == "PUTSCRIPT" || name == "LISTSCRIPTS" ||
                          name == "SETACTIVE" || name == "GETSCRIPT" || name == "DELETESCRIPT" ||
                          name == "RENAMESCRIPT" || name == "CHECKSCRIPT"
                      ? tNotLoggedIn
                      : tUnknownCommand);
  }
  if (name == "AUTHENTICATE") {
    sendNo(tAlreadyLoggedIn);
  } else if (name == "UNAUTHENTICATE" && command.arguments.empty()) {
    log(kLogMajor, "user '%s' logged out", userName_);
    userAccount_.reset();
    userName_.clear();
    // Not logged in again: the limits before login apply anew.
    if (!startPreLogin()) {
      return false;
    }
    sendOK();
  } else if (name == "HAVESPACE") {
    haveSpaceCommand(command);
  } else if (name == "PUTSCRIPT") {
    putScriptCommand(command);
  } else if (name == "CHECKSCRIPT") {
    checkScriptCommand(command);
  } else if (name == "LISTSCRIPTS") {
    listScriptsCommand(command);
  } else if (name == "SETACTIVE") {
    setActiveCommand(command);
  } else if (name == "GETSCRIPT") {
    getScriptCommand(command);
  } else if (name == "DELETESCRIPT") {
    deleteScriptCommand(command);
  } else if (name == "RENAMESCRIPT") {
    renameScriptCommand(command);
  } else {
    sendNo(tUnknownCommand);
  }
  // Handlers whose writes failed have set ended_ through send.
  return !ended_;
}

bool VManageSieveInput::send(std::string_view bytes) {
  if (!writeData(bytes, kWriteTimeOut)) {
    ended_ = true;
    return false;
  }
  return true;
}

bool VManageSieveInput::sendReply(std::string_view kind, std::string_view code,
                                  std::string_view text) {
  std::string line(kind);
  // With code "TAG x" the line starts "OK (TAG x) "; with no code it is the kind, a blank and the
  // text as ManageSieveString writes it.
  if (!code.empty()) {
    line += " (";
    line += code;
    line += ")";
  }
  line += " ";
  line += ManageSieveString(text);
  line += "\r\n";
  return send(line);
}

void VManageSieveInput::cleanup() {
  // Leaving the window lets the count of sessions not logged in drop.
  preLogin_.end();
  userAccount_.reset();
  userName_.clear();
}
