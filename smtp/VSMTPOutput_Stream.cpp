// The steps of the dialogue: hello, ETRN, one batch, reset and quit.

#include "smtp/VSMTPOutput.h"

#include <mutex>
#include <string>

#include "core/VServer.h"
#include "queue/VMessage.h"
#include "smtp/VSMTPOutput_private.h"

namespace {

constexpr std::string_view tBrokenReport = "cannot deliver to ^0: connection is broken";
constexpr std::string_view tFromRejectedReport =
    "cannot deliver to ^0:^1 return-path address ^4 rejected by '^5':^1 ^3";
constexpr std::string_view tDataRejectedReport =
    "cannot deliver to ^0:^1 message body rejected by '^5':^1 ^3";
constexpr std::string_view tTextRejectedReport =
    "cannot deliver to ^0:^1 message text rejected by '^5':^1 ^3";

bool IsSuccess(int code) {
  return code >= 250 && code <= 259;
}

bool IsTemporary(int code) {
  return code / 100 == 4;
}

VSMTPError Broken() {
  return VSMTPError{std::string(tBrokenReport), false, true};
}

}  // namespace

bool VSMTPOutput::sendHello() {
  if (!sayHello()) {
    return false;
  }
  if (!supportsSTARTTLS_) {
    log(kLogLowLevel, "%i offers no STARTTLS: delivering without TLS", remoteAddress_);
    return true;
  }
  switch (startTLSWithRelay()) {
    case VTLSOutcome::kStarted:
      // Nothing said before TLS counts any more (RFC 3207 4.2): the relay is greeted again.
      return sayHello();
    case VTLSOutcome::kRefused:
      return true;
    case VTLSOutcome::kFailed:
      break;
  }
  log(kLogProblems, "TLS with %i failed: delivering without TLS", remoteAddress_);
  if (tryConnect()) {
    return false;
  }
  if (!sayHello()) {
    return false;
  }
  supportsSTARTTLS_ = false;
  return true;
}

VSMTPOutput::VTLSOutcome VSMTPOutput::startTLSWithRelay() {
  if (!sendCommand("STARTTLS", std::nullopt, false) || !readResponseLines(false)) {
    return VTLSOutcome::kFailed;
  }
  if (respCode_ != 220) {
    log(kLogProblems, "STARTTLS refused by %i: %s", remoteAddress_, lastReply_);
    return VTLSOutcome::kRefused;
  }
  // The relay's own name goes out as SNI: the MX host, not the mail domain.
  std::string relayName = theHost_->name;
  if (std::shared_ptr<VSMTPOutputState> state = OutputState()) {
    std::lock_guard<VLock> guard(state->channelsLock);
    if (theHost_->relay) {
      relayName = theHost_->relay->name;
    }
  }
  // startClientTLS logs the protocol version and the cipher, or why the handshake failed.
  return startClientTLS(relayName, kGreetingTimeOut) ? VTLSOutcome::kStarted : VTLSOutcome::kFailed;
}

bool VSMTPOutput::sayHello() {
  supportsDSN_ = supportsSIZE_ = supportsSTARTTLS_ = false;
  const std::string domain = ServerDomainName;
  if (extendedService_) {
    if (!sendCommand("EHLO", domain, false) || !readResponseLines(true)) {
      return false;
    }
    if (!IsSuccess(respCode_)) {
      extendedService_ = false;
    }
  }
  if (!extendedService_) {
    if (!sendCommand("HELO", domain, false) || !readResponseLines(false)) {
      return false;
    }
  }
  if (respCode_ == 250) {
    log(kLogLowLevel, "Connected");
    return true;
  }
  log(kLogProblems, "Expected 250 <id>, got:%s", lastReply_);
  return false;
}

std::optional<VSMTPError> VSMTPOutput::startRemoteQueues() {
  if (!sendCommand("ETRN", ServerDomainName, false) || !readResponseLines(false)) {
    return Broken();
  }
  if (!IsSuccess(respCode_)) {
    log(kLogCrashesOnly, "ETRN %s refused: %s", ServerDomainName, lastReply_);
  }
  return std::nullopt;
}

std::optional<VSMTPError> VSMTPOutput::sendBatch() {
  if (!checkIfCanRelay()) {
    return std::nullopt;
  }
  VMessage& message = *theBatch_->theMessage;
  log(kLogLowLevel, "%f sending", message.fileID());
  std::string options;
  if (supportsDSN_) {
    options += message.onFaultReturnEntireMessage() ? " RET=FULL" : " RET=HDRS";
    if (message.envelopeID() && !message.envelopeID()->empty()) {
      options += " ENVID=" + *message.envelopeID();
    }
  }
  if (supportsSIZE_) {
    options += " SIZE=" + std::to_string(message.fileSize() - message.messageOffset());
  }
  const std::string returnPath(message.returnPath());
  if (!sendCommand("MAIL FROM:", returnPath, true, options) || !readResponseLines(false)) {
    return Broken();
  }
  if (!IsSuccess(respCode_)) {
    log(kLogCrashesOnly, "'From' rejected, got %s", lastReply_);
    return VSMTPError{reportFor(tFromRejectedReport, returnPath), !IsTemporary(respCode_), false};
  }
  if (!sendAddresses()) {
    return Broken();
  }
  if (theBatch_->addresses.empty() || message.testDelivery()) {
    return std::nullopt;  // nothing left to send, or only the recipients were to be tested
  }
  if (!sendCommand("DATA", std::nullopt, false) || !readResponseLines(false)) {
    return Broken();
  }
  if (respCode_ != 354) {
    const bool fatal = !IsTemporary(respCode_);
    log(fatal ? kLogCrashesOnly : kLogProblems, "Data rejected, got %s", lastReply_);
    return VSMTPError{reportFor(tDataRejectedReport), fatal, false};
  }
  if (!sendMessageBody() || !readResponseLines(false)) {
    return Broken();
  }
  if (!IsSuccess(respCode_)) {
    const bool fatal = !IsTemporary(respCode_);
    log(fatal ? kLogCrashesOnly : kLogProblems, "Message Body rejected, got %s", lastReply_);
    return VSMTPError{reportFor(tTextRejectedReport), fatal, false};
  }
  return std::nullopt;
}

bool VSMTPOutput::sendReset() {
  return sendCommand("RSET", std::nullopt, false) && readResponseLines(false);
}

bool VSMTPOutput::sendQuit() {
  return sendCommand("QUIT", std::nullopt, false) && readResponseLines(false);
}
