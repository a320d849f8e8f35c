#include "access/VIMAPInput.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

#include "access/VAccessModule.h"
#include "access/VIMAP.h"
#include "access/VIMAPSyntax.h"
#include "access/VSpooledLiteral.h"
#include "auth/VIPLists.h"
#include "core/VMailHostName.h"
#include "core/VServer.h"
#include "core/VUtilities_Time.h"
#include "mailbox/VMailbox.h"
#include "mailbox/VMailboxWatcher.h"
#include "net/VTLSContext.h"
#include "smtp/VSMTPInput.h"
#include "web/VTemplate.h"

namespace {

// The start of a line whose tag is refused, as the reply names it: up to a blank, a control
// character, an 8-bit byte or a "{". A literal announced in the tag can thus bring neither
// its line end nor its bytes into the reply, and the reply never ends in what a client
// would read as the announcement of a literal.
std::string ShownTag(std::string_view command) {
  const std::string_view start = command.substr(0, kTagMax);
  std::size_t length = 0;
  while (length < start.size() && start[length] > ' ' && start[length] < 0x7F &&
         start[length] != '{') {
    ++length;
  }
  return std::string(start.substr(0, length));
}

// The text and the longest MailHostName.
constexpr std::size_t kGreetingMax = 64 + kAddressStringMax;
// Before login every line may carry a password: the log keeps the tag, the command and the
// user name.
constexpr int kWordsShownBeforeLogin = 3;

}  // namespace

VIMAPInput::~VIMAPInput() = default;

void VIMAPInput::processInput() {
  session_ = VSessionState{};
  session_.startTime = GetGMTTime();
  const int noDelay = 1;
  setsockopt(ioSocket(), IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
  std::string greeting = tGreeting;
  SubstString(greeting, kGreetingMax, 0, serverVersShort);
  SubstString(greeting, kGreetingMax, 1, MailHostName());
  tag_.clear();
  if (!startPreLogin() || !send(ResponseLine("", -1, "OK", greeting))) {
    return;
  }
  parkedIn_ = VParkedIn::kNothing;
  serveCommands(false);
}

void VIMAPInput::resumeInput(VParkWake why) {
  const VParkedIn where = std::exchange(parkedIn_, VParkedIn::kNothing);
  if (where == VParkedIn::kIdle) {
    if (!continueIdle(why == VParkWake::kInput)) {
      return;  // parked again, or the conversation is over
    }
    serveCommands(false);
  } else if (why == VParkWake::kTimeOut) {
    commandTimedOut();
  } else {
    // Input, or a wake-up left over from an IDLE, which then parks again at once.
    serveCommands(true);
  }
}

void VIMAPInput::commandTimedOut() {
  if (!userAccount_) {
    // A client that does not log in in time is told why it goes.
    log(kLogProblems, "no login in time: closing");
    send(ResponseLine("", -1, "BYE", tLoginTimeOut));
  } else {
    log(kLogProblems, "stream read timeout");
  }
  session_.ended = true;
}

void VIMAPInput::serveCommands(bool resumed) {
  std::string command;
  while (!session_.ended && !abortRequested()) {
    tag_.clear();
    if (!resumed) {
      waitStarted_ = std::chrono::steady_clock::now();
      waited_ = readTimeOut();
    }
    resumed = false;
    // A wake-up asked for by the mailbox of an IDLE just ended means nothing here, and left
    // standing it would take the session up again at once, and again.
    (void)takeWakeRequest();
    VCommandRead read = readFirstLine();
    if (read == VCommandRead::kParked) {
      parkedIn_ = VParkedIn::kCommand;
      return;
    }
    if (read == VCommandRead::kRead) {
      read = readCommand(command);
    }
    if (read == VCommandRead::kLost) {
      // A client that does not log in in time is told why it goes. (A read waits its time
      // to the millisecond, rounded down.)
      constexpr auto kRounding = std::chrono::milliseconds(100);
      if (!userAccount_ && std::chrono::steady_clock::now() - waitStarted_ >=
                               std::chrono::seconds(waited_) - kRounding) {
        log(kLogProblems, "no login in time: closing");
        send(ResponseLine("", -1, "BYE", tLoginTimeOut));
      }
      break;
    }
    if (read != VCommandRead::kRead) {
      // What follows a refused line or literal cannot be told from a command: end here.
      send(ResponseLine("", -1, "BAD",
                        read == VCommandRead::kTooLong ? tLineTooLong : tLiteralTooLarge));
      send(ResponseLine("", -1, "BYE", tBye));
      break;
    }
    VIMAPScanner scanner(command);
    const std::optional<std::string> tag = scanner.readTag();
    if (!tag) {
      send(ResponseLine("", -1, "BAD", std::string(tBadTag) + " " + ShownTag(command)));
      continue;
    }
    tag_ = *tag;
    runCommand(scanner);
    // The largest command of a session must not stay with it for the rest of it.
    spooled_.reset();
    if (parkedIn_ != VParkedIn::kNothing) {
      return;  // IDLE parked the session
    }
    if (command.capacity() > kMaxRespBufferSize) {
      std::string().swap(command);
    }
  }
}

bool VIMAPInput::startPreLogin() {
  if (preLogin_.start(*this)) {
    return true;
  }
  log(kLogProblems, "too many connections that have not logged in: closing");
  send(std::string("* BYE [UNAVAILABLE] ") + VIMAP::tTooManyNotLoggedIn + "\r\n");
  return false;
}

void VIMAPInput::endPreLogin() {
  preLogin_.end();
}

int VIMAPInput::readTimeOut() const {
  return userAccount_ ? kReadTimeOut : preLogin_.readTimeOut();
}

std::uint64_t VIMAPInput::literalLimit() const {
  if (!userAccount_) {
    return kLiteralMaxBeforeLogin;
  }
  const std::int32_t limit = VSMTPInput::inputSizeLimit();
  return limit > 0 ? static_cast<std::uint64_t>(limit) : kLiteralMax;
}

VIMAPInput::VCommandRead VIMAPInput::readFirstLine() {
  // Waiting for the next command, or for the rest of a line the client has begun, costs no
  // thread: the session parks with the part it has until the client writes more or the
  // time-out passes, which is the whole line's however slowly its bytes come.
  if (!userAccount_) {
    markNextLineSensitive(kWordsShownBeforeLogin);
  }
  const std::size_t lineMax = userAccount_ ? kMaxRespBufferSize : kLineMaxBeforeLogin;
  switch (readLineOrPark(waitStarted_ + std::chrono::seconds(waited_), lineMax)) {
    case VLineRead::kLine:
      return VCommandRead::kRead;
    case VLineRead::kParked:
      return VCommandRead::kParked;
    case VLineRead::kFailed:
      break;
  }
  if (!lineTooLong()) {
    return VCommandRead::kLost;
  }
  if (!userAccount_) {
    log(kLogProblems, "line too long before login");
  }
  return VCommandRead::kTooLong;
}

VIMAPInput::VCommandRead VIMAPInput::readCommand(std::string& command) {
  command.clear();
  spooled_.reset();
  std::uint64_t literals = 0;
  // The first line is in the line buffer already (readFirstLine); the lines after literals
  // are read here.
  for (bool lineRead = true;; lineRead = false) {
    if (!lineRead && !userAccount_) {
      // After a literal the line may start with the password itself.
      markNextLineSensitive(0);
      const VCommandRead gathered = gatherLineBeforeLogin();
      if (gathered != VCommandRead::kRead) {
        return gathered;
      }
    }
    const int timeOut = std::max(readTimeOut(), 1);  // a gathered line needs no read at all
    if (!lineRead && !readResponse(timeOut)) {
      return lineTooLong() ? VCommandRead::kTooLong : VCommandRead::kLost;
    }
    const std::string_view line = responseLine();
    if (command.size() + line.size() > kCommandMax) {
      return VCommandRead::kTooLong;
    }
    command += line;
    const std::optional<VIMAPLiteral> literal = TrailingLiteral(line);
    if (!literal) {
      return VCommandRead::kRead;
    }
    // Each count is below 10^18, so the sum of the few that pass cannot overflow.
    literals += literal->count;
    if (literals > literalLimit()) {
      log(kLogProblems, "literal of %d bytes refused (%d in the command)", literal->count,
          literals);
      return VCommandRead::kLiteralTooLarge;
    }
    const bool spool = userAccount_ && !spooled_ && AnnouncesAppendMessage(command);
    if (!spool && command.size() + 2 + literal->count > kCommandMax) {
      return VCommandRead::kTooLong;
    }
    if (literal->synchronizing && !send(tSendLiteral)) {
      return VCommandRead::kLost;
    }
    if (spool) {
      if (!spoolLiteral(command, literal->count)) {
        return VCommandRead::kLost;
      }
      continue;
    }
    command += "\r\n";
    if (!readLiteralData(literal->count, &command)) {
      return VCommandRead::kLost;
    }
  }
}

VIMAPInput::VCommandRead VIMAPInput::gatherLineBeforeLogin() {
  for (;;) {
    const std::size_t waiting = inReadBuffer_ - readBufferScan_;
    if (std::memchr(readBuffer_.data() + readBufferScan_, '\n', waiting) != nullptr) {
      return VCommandRead::kRead;
    }
    if (readBufferScan_ > 0) {  // the unread bytes move to the front
      std::memmove(readBuffer_.data(), readBuffer_.data() + readBufferScan_, waiting);
      inReadBuffer_ = waiting;
      readBufferScan_ = 0;
    }
    if (inReadBuffer_ >= readBuffer_.size()) {
      log(kLogProblems, "line too long before login");
      return VCommandRead::kTooLong;
    }
    const int timeOut = readTimeOut();
    const int got = timeOut > 0 ? readData(readBuffer_.data() + inReadBuffer_,
                                           readBuffer_.size() - inReadBuffer_, timeOut)
                                : -2;
    if (got <= 0) {
      return VCommandRead::kLost;
    }
    inReadBuffer_ += static_cast<std::size_t>(got);
  }
}

bool VIMAPInput::spoolLiteral(std::string& command, std::uint64_t count) {
  spooled_ = VSpooledLiteral::Create(BaseDirectoryName);
  if (spooled_->failed()) {
    log(kLogFailures, "cannot make a temporary file for an APPEND: %e", errno);
  }
  command.erase(command.rfind('{'));
  command += "{0}\r\n";
  return readLiteralData(count, nullptr);
}

bool VIMAPInput::readLiteralData(std::uint64_t count, std::string* out) {
  // The data are never logged: a literal may be a password.
  while (count > 0) {
    if (readBufferScan_ >= inReadBuffer_) {
      const int timeOut = readTimeOut();
      if (timeOut <= 0 || readIntoBuffer(timeOut) != 1) {
        return false;
      }
    }
    const std::size_t take =
        static_cast<std::size_t>(std::min<std::uint64_t>(count, inReadBuffer_ - readBufferScan_));
    const std::string_view bytes(readBuffer_.data() + readBufferScan_, take);
    if (out != nullptr) {
      out->append(bytes);
    } else if (!spooled_->failed() && !spooled_->write(bytes)) {
      // The rest is read and dropped; the APPEND is answered with NO.
      log(kLogFailures, "cannot write the temporary file of an APPEND: %e", errno);
    }
    readBufferScan_ += take;
    count -= take;
  }
  return true;
}

void VIMAPInput::runCommand(VIMAPScanner& scanner) {
  if (scanner.checkKey("CAPABILITY")) {
    send(ResponseLine("", -1, "CAPABILITY", capabilities()));
    sendOK();
  } else if (scanner.checkKey("STARTTLS")) {
    startTLSCommand(scanner);
  } else if (scanner.checkKey("NOOP")) {
    if (theView_ != nullptr) {
      reportMailboxUpdates(true);
    }
    sendOK();
  } else if (scanner.checkKey("LOGIN")) {
    loginCommand(scanner);
  } else if (scanner.checkKey("AUTHENTICATE")) {
    authenticateCommand(scanner);
  } else if (scanner.checkKey("LOGOUT")) {
    send(ResponseLine("", -1, "BYE", tBye));
    sendOK();
    session_.ended = true;
  } else if (scanner.checkKey("SELECT")) {
    selectCommand(scanner, false);
  } else if (scanner.checkKey("EXAMINE")) {
    selectCommand(scanner, true);
  } else if (scanner.checkKey("IDLE")) {
    idleCommand();
  } else if (scanner.checkKey("CREATE")) {
    createCommand(scanner);
  } else if (scanner.checkKey("DELETE")) {
    deleteCommand(scanner);
  } else if (scanner.checkKey("RENAME")) {
    renameCommand(scanner);
  } else if (scanner.checkKey("LIST")) {
    listCommand(scanner, false);
  } else if (scanner.checkKey("SUBSCRIBE")) {
    subscribeCommand(scanner, true);
  } else if (scanner.checkKey("UNSUBSCRIBE")) {
    subscribeCommand(scanner, false);
  } else if (scanner.checkKey("LSUB")) {
    listCommand(scanner, true);
  } else if (scanner.checkKey("STATUS")) {
    statusCommand(scanner);
  } else if (scanner.checkKey("APPEND")) {
    appendCommand(scanner);
  } else if (scanner.checkKey("CHECK")) {
    if (checkSelected()) {
      reportMailboxUpdates(true);
      sendOK();
    }
  } else if (scanner.checkKey("CLOSE")) {
    closeCommand();
  } else if (scanner.checkKey("EXPUNGE")) {
    expungeCommand();
  } else if (scanner.checkKey("SEARCH")) {
    searchCommand(scanner, false);
  } else if (scanner.checkKey("STORE")) {
    storeCommand(scanner, false);
  } else if (scanner.checkKey("FETCH")) {
    fetchCommand(scanner, false);
  } else if (scanner.checkKey("COPY")) {
    copyCommand(scanner, false);
  } else if (scanner.checkKey("UID")) {
    runUIDCommand(scanner);
  } else if (scanner.checkKey("MOVE")) {
    copyCommand(scanner, false, true);
  } else if (scanner.checkKey("UNSELECT")) {
    unselectCommand(scanner);
  } else if (scanner.checkKey("NAMESPACE")) {
    namespaceCommand(scanner);
  } else if (scanner.checkKey("ID")) {
    idCommand(scanner);
  } else if (scanner.checkKey("ENABLE")) {
    enableCommand(scanner);
  } else if (scanner.checkKey("GETQUOTAROOT")) {
    getQuotaRootCommand(scanner);
  } else if (scanner.checkKey("GETQUOTA")) {
    getQuotaCommand(scanner);
  } else {
    sendBad(tUnknownCommand);
  }
}

std::string VIMAPInput::capabilities() const {
  std::string list = tCapabilities;
  list += " ";
  list += tExtensionCapabilities;
  list += tSyncCapabilities;
  if (!userAccount_ && !LoginNeedsTLS(*this)) {
    list += " AUTH=PLAIN";  // with SASL-IR
  }
  if (!userAccount_ && !isTLSActive() && VTLSContext::ServerReady()) {
    list += " STARTTLS";
  }
  if (LoginNeedsTLS(*this)) {
    list += " LOGINDISABLED";  // RFC 3501 6.2.3: no LOGIN until TLS is on
  }
  return list;
}

// STARTTLS (RFC 3501 6.2.1): only before login. A command the client sent behind it in the
// clear is dropped with the input buffer, never run under TLS.
void VIMAPInput::startTLSCommand(VIMAPScanner& scanner) {
  if (!scanner.atEnd()) {
    sendBad(tSyntaxError);
  } else if (userAccount_) {
    sendBad(tAlreadyLoggedIn);
  } else if (isTLSActive()) {
    sendBad(tTLSAlreadyActive);
  } else if (!VTLSContext::ServerReady()) {
    sendNo(tTLSNotAvailable);
  } else if (sendTagged("OK", tBeginTLS) && !startTLS()) {
    session_.ended = true;  // logged; the connection is closed
  }
}

void VIMAPInput::runUIDCommand(VIMAPScanner& scanner) {
  if (!checkSelected()) {
    return;
  }
  if (scanner.checkKey("FETCH")) {
    fetchCommand(scanner, true);
  } else if (scanner.checkKey("COPY")) {
    copyCommand(scanner, true);
  } else if (scanner.checkKey("SEARCH")) {
    searchCommand(scanner, true);
  } else if (scanner.checkKey("STORE")) {
    storeCommand(scanner, true);
  } else if (scanner.checkKey("EXPUNGE")) {
    uidExpungeCommand(scanner);
  } else if (scanner.checkKey("MOVE")) {
    copyCommand(scanner, true, true);
  } else {
    sendBad(tUnknownUIDCommand);
  }
}

void VIMAPInput::cleanup() {
  // The mailbox forgets this session before it is closed below.
  idleWatcher_.reset();
  parkedIn_ = VParkedIn::kNothing;
  endPreLogin();
  spooled_.reset();
  if (session_.tempClientActive) {
    VIPLists::addTempIP(remoteAddress_, false);
    session_.tempClientActive = false;
  }
  closeMailbox();
  userAccount_.reset();
}
