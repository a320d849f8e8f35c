#include "smtp/VSMTPInput.h"

#include <algorithm>
#include <utility>

#include "core/VMetrics.h"
#include "core/VServer.h"
#include "core/VSettings.h"
#include "core/VUtilities_Address.h"
#include "core/VUtilities_Text.h"
#include "net/VIPLists.h"
#include "net/VSPFVerdictCache.h"
#include "net/VTCP.h"
#include "net/VTLSContext.h"
#include "net/VTemplate.h"
#include "queue/VMessageSigner.h"
#include "queue/VRFC822.h"
#include "queue/VTempFile.h"
#include "smtp/VMilterChain.h"
#include "smtp/VMilterFeed.h"
#include "smtp/VQueueFileSink.h"
#include "smtp/VSMTP.h"
#include "smtp/VSMTPFormat.h"
#include "smtp/VSMTPInput_private.h"
#include "smtp/VSMTPSyntax.h"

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
  VMilterChain::getSettings(settings);
}

bool VSMTPInput::setSettings(const VSettings* settings) {
  if (settings == nullptr) {
    inputSizeLimit_ = kDefaultInputSizeLimit;
    maxRecipients_ = kDefaultMaxRecipients;
    return VMilterChain::setSettings(nullptr);
  }
  std::int32_t limit = inputSizeLimit_.load();
  std::int32_t recipients = maxRecipients_.load();
  if (!settings->getInt(limit, ruleInputSizeLimit) ||
      !settings->getInt(recipients, ruleMaxRecipients) || !VMilterChain::setSettings(settings)) {
    return false;
  }
  inputSizeLimit_ = limit;
  maxRecipients_ = recipients;
  return true;
}

// ---- The session -------------------------------------------------------------------------

void VSMTPInput::cleanup() {
  discardTempFile();
}

void VSMTPInput::discardTempFile() {
  milterAbort();
  if (tempFile_) {
    VTempFile::discard(std::move(tempFile_));
  }
}

void VSMTPInput::processInput() {
  extendedService_ = false;
  authenticated_ = false;
  authenticatedUser_.clear();
  ownAddresses_ = VOwnAddresses{};
  authLinesToMask_ = 0;
  fromHostComment_.clear();
  nTakenAddresses_ = 0;
  spfVerdicts_.reset();  // made at the session's first check
  blackListedHost_ = VIPLists::isBlackListedAddress(remoteAddress_);
  trustedHost_ = !blackListedHost_ && VIPLists::isTrustedAddress(remoteAddress_);
  // A pipelining client sends its envelope at once and waits for every reply; with Nagle's
  // algorithm on, each reply after the first would wait for the client's delayed ACK.
  SetNoDelay(ioSocket());
  greet();
  milterConnect();
  switchStatus(kReady);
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
        sendResponse(221, ServerDomainName, "Zelmora SMTP closing connection");
        return;
      default:  // kEnding
        return;
    }
  }
}

void VSMTPInput::greet() {
  std::string prompt(tHelloPrompt);
  SubstString(prompt, kSMTPReplyMax, 0, serverVersShort);
  SubstString(prompt, kSMTPReplyMax, 1,
              trustedHost_       ? tGladToSeeYou
              : blackListedHost_ ? tYouAgain
                                 : "");
  if (!writeData(prompt, kReplyTimeOut)) {
    switchStatus(kEnding);
  }
}

void VSMTPInput::checkCommandInput() {
  // An AUTH line may carry the credentials, whether AUTH is offered or not: the log keeps
  // the command and the mechanism.
  markNextLineSensitiveIf("AUTH", 2);
  if (authLinesToMask_ > 0) {
    --authLinesToMask_;
    markNextLineSensitiveUnless(tCommandWords);
  }
  if (!readResponse(kCommandTimeOut)) {
    switchStatus(kEnding);
    return;
  }
  if (checkKey("QUIT")) {
    switchStatus(kQuitting);
    return;
  }
  if (checkKey("NOOP")) {
    sendResponse(250, std::nullopt, "OK");
    return;
  }
  if (checkKey("HELP")) {
    if (!writeData(tHelpResponse, kReplyTimeOut)) {
      switchStatus(kEnding);
    }
    return;
  }
  if (checkKey("RSET")) {
    discardTempFile();
    sendResponse(250, std::nullopt, "SMTP state reset");
    switchStatus(kReady);
    return;
  }
  // HELO and EHLO are valid at any time; like RSET they end an open transaction.
  const bool plainHello = checkKey("HELO");
  if (plainHello || checkKey("EHLO")) {
    discardTempFile();
    extendedService_ = !plainHello;
    switchStatus(kHello);
    return;
  }
  if (checkKey("VRFY")) {
    doVerify();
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
      sendResponse(503, std::nullopt, tBadSequence);
    } else {
      rejectUnknownCommand();
    }
    return;
  }
  // Ready, or after a failed step: a transaction left over is dropped here.
  discardTempFile();
  if (checkKey("ETRN")) {
    switchStatus(kETRN);
  } else if (checkKey("MAIL")) {
    switchStatus(kMailFrom);
  } else if (checkKey("RCPT") || checkKey("DATA")) {
    sendResponse(503, std::nullopt, tBadSequence);
  } else {
    rejectUnknownCommand();
  }
}

void VSMTPInput::rejectUnknownCommand() {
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
  heloName_ = remoteHostName_;
  checkHelloName();
  if (status_ == kEnding) {
    return;
  }
  milterHelo();
  if (extendedService_) {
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
  if (EqualStringsNoCase(localName_, tPostmaster) &&
      (domainName_.empty() || EqualStringsNoCase(domainName_, ServerDomainName))) {
    sendResponse(250, tPostmaster, "is always available");
    return;
  }
  std::string composed;
  if (!ComposeParsedAddress(composed, true, domainName_, localName_).ok()) {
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
  if (nTakenAddresses_ == 0) {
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
  // Our users' mail is signed (a login, or a trusted host: a client host or this machine)
  // when it leaves by relaying; the signer itself checks that the From: is one of ours.
  const bool ours = authenticated_ || trustedHost_;
  return ours && anyRelayedRecipient_ ? VMessageSigner::Installed() : nullptr;
}

void VSMTPInput::receiveMessage() {
  const std::int32_t limit = inputSizeLimit_.load();
  const std::uint64_t envelopeSize = tempFile_->getFileSize();
  // The limit covers the whole file; the text may use what the envelope left of it. One byte
  // is the least that can be asked for, and any text is longer than that.
  std::uint64_t textLimit = 0;
  if (limit >= 0) {
    const auto allowed = static_cast<std::uint64_t>(limit);
    textLimit = allowed > envelopeSize ? allowed - envelopeSize : 1;
  }
  VQueueFileSink sink(*tempFile_, capturesHeaders() ? kHeaderCaptureMax : 0, headerBlockHandler());
  if (VMilterFeed* feed = milterFeed()) {
    sink.setTap([feed](std::string_view bytes) { feed->take(bytes); });
  }
  const VRFCInputResult result = decodeRFCInput(sink, textLimit);
  if (result == VRFCInputResult::kInputEnded) {
    switchStatus(kEnding);  // cleanup discards the file
    return;
  }
  sink.finish();
  std::uint32_t fileID = tempFile_->getFileID();
  std::uint64_t size = tempFile_->getFileSize();
  std::string idText = std::to_string(fileID);
  nTakenAddresses_ = 0;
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
  fileID = tempFile_->getFileID();
  size = tempFile_->getFileSize();
  idText = std::to_string(fileID);
  if (result == VRFCInputResult::kWriteFailed || !VTempFile::submit(std::move(tempFile_))) {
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
