// The steps of the dialogue: hello, ETRN, one batch, reset and quit.

#include "smtp/VSMTPOutput.h"

#include <mutex>
#include <string>

#include "core/VMailHostName.h"
#include "core/VServer.h"
#include "core/VUtilities_Text.h"
#include "queue/VMessage.h"
#include "smtp/VSMTP.h"
#include "smtp/VSMTPOutput_private.h"

namespace {

constexpr std::string_view tBrokenReport = "cannot deliver to ^0: connection is broken";
constexpr std::string_view tGivenUpReport = "cannot deliver to ^0: host ^2 relay ^5: ^4";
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

}  // namespace

bool VSMTPOutput::sendHello() {
  if (!sayHello()) {
    return false;
  }
  const bool mandatory = relayPolicy_.tlsMandatory();
  if (!supportsSTARTTLS_) {
    if (relayPolicy_.kind != VRelayTLSKind::kOpportunistic) {
      recordTLSResult(VTLSResultType::kStartTLSNotSupported, "STARTTLS not offered");
    }
    if (mandatory) {
      // Never in the clear to a destination that must have TLS: a temporary failure, so
      // the mail waits for the relay to offer it again.
      log(kLogProblems, "%s offers no STARTTLS, but TLS is required (%s)", remoteAddress_.literal(),
          relayPolicy_.why);
      (void)sendQuit();
      replyFault_ = tNoTLS;
      return false;
    }
    log(kLogLowLevel, "%s offers no STARTTLS: delivering without TLS", remoteAddress_.literal());
    return true;
  }
  switch (startTLSWithRelay()) {
    case VTLSOutcome::kStarted:
      if (relayPolicy_.kind == VRelayTLSKind::kDANE && relayPolicy_.tlsaRecords.empty()) {
        // Encrypted, but none of the records could authenticate the relay (RFC 7672 2.2).
        recordTLSResult(VTLSResultType::kTLSAInvalid, "no usable TLSA record");
      } else if (certificateProblem() != VTLSCertificateProblem::kNone) {
        // Only a policy in mode testing gets here with a bad certificate: the reports learn
        // of it, the mail goes on.
        recordTLSResult(certificateFailureType(), "certificate not valid for the MX host");
      } else {
        recordTLSResult(VTLSResultType::kSuccess);
      }
      // Nothing said before TLS counts any more (RFC 3207 4.2): the relay is greeted again.
      return sayHello();
    case VTLSOutcome::kRefused:
      recordTLSResult(VTLSResultType::kStartTLSNotSupported, "STARTTLS refused: " + lastReply_);
      if (mandatory) {
        (void)sendQuit();
        replyFault_ = tTLSFailed;
        return false;
      }
      return true;
    case VTLSOutcome::kFailed:
      recordTLSResult(certificateProblem() != VTLSCertificateProblem::kNone
                          ? certificateFailureType()
                          : VTLSResultType::kValidationFailure,
                      "TLS handshake failed");
      break;
  }
  if (mandatory) {
    log(kLogProblems, "TLS with %s failed, and TLS is required (%s): not delivering",
        remoteAddress_.literal(), relayPolicy_.why);
    if (replyFault_.empty()) {
      // The report says what was wrong with the certificate when that is known.
      const VTLSCertificateProblem problem = certificateProblem();
      replyFault_ =
          problem != VTLSCertificateProblem::kNone && problem != VTLSCertificateProblem::kOther
              ? std::string(tTLSFailed) + ": " +
                    std::string(TLSResultTypeName(certificateFailureType()))
              : std::string(tTLSFailed);
    }
    return false;
  }
  log(kLogProblems, "TLS with %s failed: delivering without TLS", remoteAddress_.literal());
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
  if (!sendCommand("STARTTLS", std::nullopt, false) || !readResponseLines(VReplyWait::kCommand)) {
    return VTLSOutcome::kFailed;
  }
  if (respCode_ != 220) {
    log(kLogProblems, "STARTTLS refused by %s: %s", remoteAddress_.literal(), lastReply_);
    return VTLSOutcome::kRefused;
  }
  // The relay's own name goes out as SNI, and is the name its certificate must bear when
  // TLS is required: the MX host or the smart host, not the mail domain.
  std::string relayName = theHost_->name;
  if (std::shared_ptr<VSMTPOutputState> state = OutputState()) {
    std::lock_guard<VLock> guard(state->channelsLock);
    if (theHost_->relay) {
      relayName = theHost_->relay->name;
    }
  }
  if (relayPolicy_.kind == VRelayTLSKind::kDANE) {
    return startDANETLS(relayName) ? VTLSOutcome::kStarted : VTLSOutcome::kFailed;
  }
  // A policy in mode testing checks the certificate as enforce would, but only to report.
  const VTLSCertificateCheck check = relayPolicy_.tlsMandatory() ? VTLSCertificateCheck::kRequire
                                     : relayPolicy_.kind == VRelayTLSKind::kMTASTSTesting
                                         ? VTLSCertificateCheck::kReport
                                         : VTLSCertificateCheck::kNone;
  // startClientTLS logs the protocol version and the cipher, or why the handshake failed.
  return startClientTLS(relayName, kTLSHandshakeTimeOut, check) ? VTLSOutcome::kStarted
                                                                : VTLSOutcome::kFailed;
}

bool VSMTPOutput::DomainListNames(std::string_view list, std::string_view domain) {
  if (domain.size() >= 2 && domain.front() == '[' && domain.back() == ']') {
    domain = domain.substr(1, domain.size() - 2);
  }
  while (!list.empty()) {
    const std::size_t start = list.find_first_not_of(", \t");
    if (start == std::string_view::npos) {
      break;
    }
    list.remove_prefix(start);
    const std::size_t end = std::min(list.find_first_of(", \t"), list.size());
    std::string_view name = list.substr(0, end);
    list.remove_prefix(end);
    if (name.size() > 1 && name.back() == '.') {
      name.remove_suffix(1);
    }
    if (EqualStringsNoCase(name, domain)) {
      return true;
    }
  }
  return false;
}

bool VSMTPOutput::sayHello() {
  supportsDSN_ = supportsSIZE_ = supportsSTARTTLS_ = false;
  extendedService_ = false;
  // The name the relay may look up and find us by (its PTR should name it too).
  const std::string domain = MailHostName();
  // EHLO first, whatever the greeting says (RFC 5321 4.1.1.1): a hardened banner names no
  // ESMTP, and a relay greeted with HELO never shows STARTTLS, so the mail would go in the
  // clear.
  if (!sendCommand("EHLO", domain, false) || !readResponseLines(VReplyWait::kCommand, true)) {
    if (!replyFault_.empty()) {
      return false;  // a time-out or a reply past the limits: this relay is given up
    }
    // Closed at EHLO: an old server that knows only HELO gets it on a new connection.
    log(kLogProblems, "%s closed the connection at EHLO: trying HELO", remoteAddress_.literal());
    return !tryConnect() && sayHeloOnly();
  }
  if (IsSuccess(respCode_)) {
    extendedService_ = true;
    log(kLogLowLevel, "Connected");
    return true;
  }
  if (EhloNotUnderstood(respCode_)) {
    return sayHeloOnly();
  }
  log(kLogProblems, "Expected 250 <id>, got:%s", lastReply_);
  return false;
}

bool VSMTPOutput::sayHeloOnly() {
  supportsDSN_ = supportsSIZE_ = supportsSTARTTLS_ = false;
  extendedService_ = false;
  const std::string domain = MailHostName();
  if (!sendCommand("HELO", domain, false) || !readResponseLines(VReplyWait::kCommand)) {
    return false;
  }
  if (respCode_ == 250) {
    log(kLogLowLevel, "Connected");
    return true;
  }
  log(kLogProblems, "Expected 250 <id>, got:%s", lastReply_);
  return false;
}

bool VSMTPOutput::EhloNotUnderstood(int code) {
  // The replies RFC 5321 4.1.4 gives a server that does not take EHLO, and 504 (not
  // implemented with that parameter). A temporary reply is no reason to speak less.
  return code == 500 || code == 501 || code == 502 || code == 504 || code == 550;
}

std::optional<VSMTPError> VSMTPOutput::startRemoteQueues() {
  if (!sendCommand("ETRN", ServerDomainName, false) || !readResponseLines(VReplyWait::kCommand)) {
    return brokenConnection();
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
  if (!sendCommand("MAIL FROM:", returnPath, true, options) ||
      !readResponseLines(VReplyWait::kCommand)) {
    return brokenConnection();
  }
  if (!IsSuccess(respCode_)) {
    log(kLogCrashesOnly, "'From' rejected, got %s", lastReply_);
    return VSMTPError{reportFor(tFromRejectedReport, returnPath), !IsTemporary(respCode_), false};
  }
  if (!sendAddresses()) {
    return brokenConnection();
  }
  if (theBatch_->addresses.empty() || message.testDelivery()) {
    return std::nullopt;  // nothing left to send, or only the recipients were to be tested
  }
  if (!sendCommand("DATA", std::nullopt, false) || !readResponseLines(VReplyWait::kDataStart)) {
    return brokenConnection();
  }
  if (respCode_ != 354) {
    const bool fatal = !IsTemporary(respCode_);
    log(fatal ? kLogCrashesOnly : kLogProblems, "Data rejected, got %s", lastReply_);
    return VSMTPError{reportFor(tDataRejectedReport), fatal, false};
  }
  if (!sendMessageBody() || !readResponseLines(VReplyWait::kDataEnd)) {
    return brokenConnection();
  }
  if (!IsSuccess(respCode_)) {
    const bool fatal = !IsTemporary(respCode_);
    log(fatal ? kLogCrashesOnly : kLogProblems, "Message Body rejected, got %s", lastReply_);
    return VSMTPError{reportFor(tTextRejectedReport), fatal, false};
  }
  return std::nullopt;
}

bool VSMTPOutput::sendReset() {
  return sendCommand("RSET", std::nullopt, false) && readResponseLines(VReplyWait::kCommand);
}

bool VSMTPOutput::sendQuit() {
  return sendCommand("QUIT", std::nullopt, false) && readResponseLines(VReplyWait::kCommand);
}

VSMTPError VSMTPOutput::brokenConnection() const {
  // A relay given up on says why in the report; it is tried again later all the same.
  if (!replyFault_.empty()) {
    return VSMTPError{reportFor(tGivenUpReport, replyFault_), false, true};
  }
  return VSMTPError{std::string(tBrokenReport), false, true};
}
