#include "smtp/VSMTPInput.h"

#include <algorithm>
#include <utility>

#include "auth/VIPLists.h"
#include "core/VMailHostName.h"
#include "core/VMetrics.h"
#include "core/VServer.h"
#include "core/VSettings.h"
#include "core/VUtilities_Address.h"
#include "core/VUtilities_Text.h"
#include "filter/VMilterChain.h"
#include "filter/VMilterFeed.h"
#include "mailauth/VSPFVerdictCache.h"
#include "net/VTCP.h"
#include "net/VTLSContext.h"
#include "queue/VMessageSigner.h"
#include "queue/VRFC822.h"
#include "queue/VTempFile.h"
#include "smtp/VQueueFileSink.h"
#include "smtp/VSMTP.h"
#include "smtp/VSMTPFormat.h"
#include "smtp/VSMTPInput_private.h"
#include "smtp/VSMTPSyntax.h"
#include "web/VTemplate.h"

std::atomic<std::int32_t> VSMTPInput::inputSizeLimit_{kDefaultInputSizeLimit};
std::atomic<std::int32_t> VSMTPInput::maxRecipients_{kDefaultMaxRecipients};

VSMTPInput::VSMTPInput(VSMTP& module, bool submission) : smtp_(module), submission_(submission) {}

VSMTPInput::~VSMTPInput() {
  discardTempFile();
}

// ---- Settings ----------------------------------------------------------------------------

void VSMTPInput::getSettings(VSettings& settings) {
  settings.addInt(inputSizeLimit_.load(), keyInputSizeLimit);
  settings.addInt(maxRecipients_.load(), keyMaxRecipients);
  addLimitSettings(settings);
  VMilterChain::getSettings(settings);
}

bool VSMTPInput::setSettings(const VSettings* settings) {
  if (settings == nullptr) {
    inputSizeLimit_ = kDefaultInputSizeLimit;
    maxRecipients_ = kDefaultMaxRecipients;
    resetLimitSettings();
    return VMilterChain::setSettings(nullptr);
  }
  std::int32_t limit = inputSizeLimit_.load();
  std::int32_t recipients = maxRecipients_.load();
  if (!settings->getInt(limit, ruleInputSizeLimit) ||
      !settings->getInt(recipients, ruleMaxRecipients) || !readLimitSettings(*settings) ||
      !VMilterChain::setSettings(settings)) {
    return false;
  }
  inputSizeLimit_ = limit;
  maxRecipients_ = recipients;
  return true;
}

// ---- The session -------------------------------------------------------------------------

void VSMTPInput::cleanup() {
  // Nothing of this connection waits for the next one the object serves; the filters'
  // connection closes with it.
  resetTransaction();
  session_ = VSMTPSessionState{};
}

void VSMTPInput::discardTempFile() {
  milterAbort();
  if (transaction_.tempFile) {
    VTempFile::discard(std::move(transaction_.tempFile));
  }
}

void VSMTPInput::resetTransaction() {
  discardTempFile();
  transaction_ = VSMTPTransactionState{};
}

void VSMTPInput::startSession() {
  resetTransaction();
  session_ = VSMTPSessionState{};
  session_.blackListedHost = VIPLists::isBlackListedAddress(remoteAddress_);
  if (!session_.blackListedHost) {
    session_.clientHost = IsClientHost(remoteAddress_);
    session_.recentLogin = !session_.clientHost && smtp_.relaysForRecentLogins() &&
                           VIPLists::isTempClient(remoteAddress_);
  }
  restartMessageLimits();
}

void VSMTPInput::processInput() {
  startSession();
  // A pipelining client sends its envelope at once and waits for every reply; with Nagle's
  // algorithm on, each reply after the first would wait for the client's delayed ACK.
  SetNoDelay(ioSocket());
  switchStatus(kReady);
  greet();  // kEnding when it cannot be sent
  milterConnect();
  while (!abortRequested()) {
    switch (status_) {
      case kReady:
      case kInTransaction:
      case kFailedStep:
        checkCommandInput();
        break;
      case kHello:
        doHello();
        break;
      case kMailFrom:
        doMail();
        break;
      case kCheckingSender:
        checkSenderDomain();
        break;
      case kCheckingRelay:
        checkRelay();
        break;
      case kReceiving:
        receiveMessage();
        break;
      case kETRN:
        doETRN();
        break;
      case kQuitting:
        sendResponse(221, MailHostName(), "Zelmora SMTP closing connection");
        return;
      default:  // kEnding
        return;
    }
  }
}

void VSMTPInput::greet() {
  std::string prompt(tHelloPrompt);
  SubstString(prompt, kSMTPReplyMax, 0, serverVersShort);
  SubstString(prompt, kSMTPReplyMax, 2, MailHostName());
  SubstString(prompt, kSMTPReplyMax, 1,
              (session_.clientHost || session_.recentLogin) ? tGladToSeeYou
              : session_.blackListedHost                    ? tYouAgain
                                                            : "");
  if (!writeData(prompt, kReplyTimeOut)) {
    switchStatus(kEnding);
  }
}

void VSMTPInput::checkCommandInput() {
  // An AUTH line may carry the credentials, whether AUTH is offered or not: the log keeps
  // the command and the mechanism.
  markNextLineSensitiveIf("AUTH", 2);
  if (session_.authLinesToMask > 0) {
    --session_.authLinesToMask;
    markNextLineSensitiveUnless(tCommandWords);
  }
  if (!readCommandLine()) {
    switchStatus(kEnding);
    return;
  }
  if (checkKey("QUIT")) {
    switchStatus(kQuitting);
    return;
  }
  // The commands that bring no message closer are counted (allowIdleCommand): a session
  // cannot be kept alive with them alone.
  if (checkKey("NOOP")) {
    if (allowIdleCommand()) {
      sendResponse(250, std::nullopt, "OK");
    }
    return;
  }
  if (checkKey("HELP")) {
    if (allowIdleCommand() && !writeData(tHelpResponse, kReplyTimeOut)) {
      switchStatus(kEnding);
    }
    return;
  }
  if (checkKey("RSET")) {
    if (allowIdleCommand()) {
      resetTransaction();
      sendResponse(250, std::nullopt, "SMTP state reset");
      switchStatus(kReady);
    }
    return;
  }
  // HELO and EHLO are valid at any time; like RSET they end an open transaction.
  const bool plainHello = checkKey("HELO");
  if (plainHello || checkKey("EHLO")) {
    if (allowIdleCommand()) {
      resetTransaction();
      session_.extendedService = !plainHello;
      switchStatus(kHello);
    }
    return;
  }
  if (checkKey("VRFY")) {
    if (allowIdleCommand()) {
      doVerify();
    }
    return;
  }
  if (checkKey("STARTTLS")) {
    doStartTLS();
    return;
  }
  if (checkKey("AUTH")) {
    doAuth();
    return;
  }
  if (status_ == kInTransaction) {
    if (checkKey("DATA")) {
      doData();
    } else if (checkKey("MAIL")) {
      switchStatus(kMailFrom);
    } else if (checkKey("RCPT")) {
      doRecipientCommand();
    } else if (checkKey("ETRN")) {
      refuseOutOfSequence(tBadSequence);
    } else {
      rejectUnknownCommand();
    }
    return;
  }
  // Ready, or after a failed step: a transaction left over is dropped here.
  resetTransaction();
  if (checkKey("ETRN")) {
    if (allowIdleCommand()) {
      switchStatus(kETRN);
    }
  } else if (checkKey("MAIL")) {
    // The client names itself first (RFC 5321 4.1.4): SPF's HELO identity, the filters'
    // HELO and our "Received:" line need the name.
    if (session_.helloGiven) {
      switchStatus(kMailFrom);
    } else {
      refuseOutOfSequence(tHelloFirst);
    }
  } else if (checkKey("RCPT") || checkKey("DATA")) {
    refuseOutOfSequence(tBadSequence);
  } else {
    rejectUnknownCommand();
  }
}

void VSMTPInput::refuseOutOfSequence(std::string_view text) {
  if (allowIdleCommand()) {
    sendResponse(503, std::nullopt, text);
  }
}

void VSMTPInput::rejectUnknownCommand() {
  if (!allowIdleCommand()) {
    return;
  }
  for (const std::string_view verb : tUnimplementedCommands) {
    if (checkKey(verb)) {
      sendResponse(502, std::nullopt, tNotImplemented);
      return;
    }
  }
  sendResponse(500, std::nullopt, tUnknownPrompt);
}

void VSMTPInput::doRecipientCommand() {
  if (!checkKey("TO:")) {
    sendResponse(501, std::nullopt, tSyntaxError);
    return;
  }
  doRecipient();
}

void VSMTPInput::doHello() {
  switchStatus(kReady);
  // The name lands in "Received:" headers: only a host name or an address literal is taken,
  // and a name too long for the header is refused rather than cut and then verified.
  std::string_view name = restOfResponse();
  name = name.substr(0, name.find_first_of(" \t"));
  if (name.empty()) {
    sendResponse(501, std::nullopt, tHelloNeedsName);
    return;
  }
  if (!IsHelloName(name)) {
    log(kLogProblems, "HELO name refused: %p", VLogBytes{name.data(), name.size()});
    sendResponse(501, std::nullopt, tBadHelloName);
    return;
  }
  if (name.size() > 1 && name.back() == '.') {
    name.remove_suffix(1);
  }
  remoteHostName_ = std::string(name);
  session_.heloName = remoteHostName_;
  checkHelloName();
  if (status_ == kEnding) {
    return;
  }
  session_.helloGiven = true;
  milterHelo();
  if (session_.extendedService) {
    std::string lines(tEHLOResponse);
    const std::int32_t limit = inputSizeLimit_.load();
    // RFC 1870 announces the limit after a blank.
    SubstString(lines, kSMTPReplyMax, 0, limit >= 0 ? " " + std::to_string(limit) : "");
    std::string extensions;
    if (!isTLSActive() && VTLSContext::ServerReady()) {
      extensions += tSTARTTLSLine;
    }
    if (authOffered()) {
      extensions += tAUTHLine;
    }
    SubstString(lines, kSMTPReplyMax, 1, extensions);
    if (!writeData(lines, kReplyTimeOut)) {
      switchStatus(kEnding);
      return;
    }
  }
  switchStatus(kReady);
}

void VSMTPInput::doVerify() {
  if (!readAddressFromResponse(false)) {
    sendResponse(501, std::nullopt, tAddressError);
    return;
  }
  if (EqualStringsNoCase(transaction_.localName, tPostmaster) &&
      (transaction_.domainName.empty() ||
       EqualStringsNoCase(transaction_.domainName, ServerDomainName))) {
    sendResponse(250, tPostmaster, "is always available");
    return;
  }
  std::string composed;
  if (!ComposeParsedAddress(composed, true, transaction_.domainName, transaction_.localName).ok()) {
    sendResponse(501, std::nullopt, tAddressError);
    return;
  }
  sendResponse(252, composed, "is an address with a correct syntax");
}

void VSMTPInput::doETRN() {
  std::string domain;
  readStringFromResponse(domain);
  switchStatus(kReady);
  if (domain.empty()) {
    sendResponse(501, std::nullopt, tSyntaxError);
    return;
  }
  const int released = smtp_.wakeupDomain(domain);
  log(kLogLowLevel, "%d message(s) released in the '%s' queue", released, domain);
  sendResponse(250, domain, "queue is awaken");
}

void VSMTPInput::doData() {
  if (transaction_.nTakenAddresses == 0) {
    sendResponse(503, std::nullopt, "no valid RCPT address specified");
    switchStatus(kFailedStep);
    return;
  }
  if (!milterData()) {
    discardTempFile();
    switchStatus(kFailedStep);
    return;
  }
  if (!formReceivedBy()) {
    sendResponse(451, std::nullopt, tFileWriteFailed);
    switchStatus(kFailedStep);
    return;
  }
  sendResponse(354, std::nullopt, "Enter mail, end with \".\" on a line by itself");
  switchStatus(kReceiving);
}

std::shared_ptr<VMessageSigner> VSMTPInput::signerForMessage() const {
  // Our users' mail is signed (a login, or a client host or this machine) when it leaves by
  // relaying; the signer itself checks that the From: is one of ours. A host trusted only
  // because someone logged in from it with POP3 or IMAP is not signed for: anyone else behind
  // the same address (a shared NAT) could send as any of our users.
  const bool ours = session_.authenticated || session_.clientHost;
  return ours && transaction_.anyRelayedRecipient ? VMessageSigner::Installed() : nullptr;
}

void VSMTPInput::receiveMessage() {
  const std::int32_t limit = inputSizeLimit_.load();
  const std::uint64_t envelopeSize = transaction_.tempFile->getFileSize();
  // The limit covers the whole file; the text may use what the envelope left of it. One byte
  // is the least that can be asked for, and any text is longer than that.
  std::uint64_t textLimit = 0;
  if (limit >= 0) {
    const auto allowed = static_cast<std::uint64_t>(limit);
    textLimit = allowed > envelopeSize ? allowed - envelopeSize : 1;
  }
  VQueueFileSink sink(*transaction_.tempFile, capturesHeaders() ? kHeaderCaptureMax : 0,
                      headerBlockHandler());
  if (VMilterFeed* feed = milterFeed()) {
    sink.setTap([feed](std::string_view bytes) { feed->take(bytes); });
  }
  const VRFCInputResult result = decodeRFCInput(sink, textLimit);
  if (result == VRFCInputResult::kInputEnded) {
    switchStatus(kEnding);  // cleanup discards the file
    return;
  }
  sink.finish();
  // A message came, whatever becomes of it: the limits on a session without one start again.
  restartMessageLimits();
  std::uint32_t fileID = transaction_.tempFile->getFileID();
  std::uint64_t size = transaction_.tempFile->getFileSize();
  std::string idText = std::to_string(fileID);
  transaction_.nTakenAddresses = 0;
  switchStatus(kReady);
  if (result == VRFCInputResult::kTooLarge) {
    log(kLogFailures, "%f rejected: %d bytes, limit=%d bytes", fileID, size, limit);
    discardTempFile();
    VMetrics::CountRefused(VRefusalReason::kTooLarge);
    sendResponse(552, std::nullopt, tTooLarge);
    return;
  }
  if (receivedHeaderCount() > kMaxReceivedHeaders) {
    // Over a hundred hops: a mail loop somewhere. Refused here, it bounces at the sender's
    // side instead of circling on.
    log(kLogFailures, "%f rejected: %d Received lines, a mail loop", fileID,
        static_cast<std::int64_t>(receivedHeaderCount()));
    discardTempFile();
    sendResponse(554, std::nullopt, tMailLoop);
    return;
  }
  if (capturesHeaders() && !mayUseFromHeader(sink.kept(), sink.cut())) {
    discardTempFile();
    return;
  }
  if (!passesSenderChecks(fileID, sink.headerBlockTooLong())) {
    discardTempFile();
    return;
  }
  if (const MilterEnd end = milterEndOfMessage(); end != MilterEnd::kSubmit) {
    if (end == MilterEnd::kDiscard) {
      log(kLogMajor, "%f discarded by a mail filter", fileID);
      sendResponse(250, idText, "message accepted for delivery");
    }
    discardTempFile();
    return;
  }
  // A filter's changes make a new file.
  fileID = transaction_.tempFile->getFileID();
  size = transaction_.tempFile->getFileSize();
  idText = std::to_string(fileID);
  if (result == VRFCInputResult::kWriteFailed ||
      !VTempFile::submit(std::move(transaction_.tempFile))) {
    // The file is gone (submit deletes what it could not make durable): never say 250.
    discardTempFile();
    log(kLogMajor, "%f failed to submit", fileID);
    sendResponse(451, idText, "failed to submit");
    return;
  }
  log(kLogMajor, "%f received, %d bytes", fileID, size);
  VMetrics::CountReceived();
  countSentMessage();
  sendResponse(250, idText, "message accepted for delivery");
}
