// VSMTPInput (Milter): the session's mail filters ("Milters" of the SMTP settings). Each
// step of the session goes to them before its reply, so a refusal is the reply the client
// sees; the message streams to them while it is stored, and their changes are made to the
// queue file before the "250".

#include "smtp/VSMTPInput.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>

#include "core/VMailHostName.h"
#include "core/VServer.h"
#include "core/VUtilities_Address.h"
#include "core/VUtilities_Time.h"
#include "filter/VMilterEdit.h"
#include "filter/VMilterFeed.h"
#include "net/VSocketAddress.h"
#include "net/VTLSSession.h"
#include "queue/VEnvelope.h"
#include "queue/VMessage.h"
#include "queue/VMessageSigner.h"
#include "queue/VTempFile.h"

namespace {

constexpr std::size_t kCopyPiece = 64 * 1024;
// Header changes of all filters to one message: far more than any filter makes (each is
// made by a scan of the header block, so a flood of them would cost CPU without end).
constexpr std::uint64_t kHeaderChangesMax = 1000;

std::string FormMilterLine(char marker, std::string_view address) {
  const int status =
      static_cast<int>(marker == 'P' ? VAddressStatus::kInactive : VAddressStatus::kWaiting);
  std::optional<std::string> line =
      FormTextEnvelope(marker, status, address, addressOptions{}, GetGMTTime());
  return line ? *line : std::string();
}

std::uint16_t PeerPort(int socket) {
  const std::optional<VAddressAndPort> peer = GetRemoteEnd(socket);
  return peer ? peer->port : 0;
}

bool IsHeaderChange(const VMilterReply& change) {
  return change.kind == VMilterReply::Kind::kAddHeader ||
         change.kind == VMilterReply::Kind::kInsertHeader ||
         change.kind == VMilterReply::Kind::kChangeHeader;
}

}  // namespace

VMilterChangeLimits VSMTPInput::milterChangeLimits() {
  // What the filters' changes may add to a message, as much as a client may send; held in
  // memory until they are made, they are bounded even where the size is not.
  const std::int32_t sizeLimit = inputSizeLimit();
  VMilterChangeLimits limits;
  limits.bytes = static_cast<std::uint64_t>(sizeLimit >= 0 ? sizeLimit : kDefaultInputSizeLimit);
  limits.recipients = static_cast<std::uint64_t>(maxRecipients());
  limits.headerChanges = kHeaderChangesMax;
  return limits;
}

bool VSMTPInput::miltersActive() const {
  return session_.milters != nullptr && (!session_.authenticated || VMilterChain::forSubmissions());
}

void VSMTPInput::milterConnect() {
  session_.milters = VMilterChain::Create();
  if (session_.milters == nullptr) {
    return;
  }
  const std::string client = remoteAddress_.text();
  const std::string literal = remoteAddress_.literal();  // "[192.0.2.1]", "[IPv6:2001:db8::1]"
  const std::uint16_t port = PeerPort(ioSocket());
  session_.milters->setMacro("j", MailHostName());  // the host's official name
  session_.milters->setMacro("{daemon_name}", submission_ ? "submission" : "smtp");
  session_.milters->setMacro("v", std::string("Zelmora ") + serverVersShort);
  session_.milters->setMacro("_", literal);
  session_.milters->setMacro("{client_addr}", client);
  session_.milters->setMacro("{client_name}", literal);
  session_.milters->setMacro("{client_port}", std::to_string(port));
  session_.milters->setMacro("{if_addr}", localAddress_.text());
  const char family = remoteAddress_.isIPv6() ? '6' : '4';
  noteSessionRefusal(session_.milters->connect(literal, family, port, client));
}

void VSMTPInput::milterHelo() {
  if (session_.milters == nullptr) {
    return;
  }
  if (const VTLSSession* tls = tlsSession()) {
    session_.milters->setMacro("{tls_version}", tls->protocolVersion());
    session_.milters->setMacro("{cipher}", tls->cipherName());
  }
  // The name as the client gave it, also when it did not resolve to the client's address
  // (the "Received:" line then names the address instead).
  noteSessionRefusal(session_.milters->helo(session_.heloName));
}

void VSMTPInput::noteSessionRefusal(const VMilterOutcome& outcome) {
  if (!outcome.failure.empty()) {
    log(kLogProblems, "mail filter failed: %s", outcome.failure);
  }
  if (outcome.kind != VMilterOutcome::Kind::kContinue && !session_.milterSessionRefusal) {
    session_.milterSessionRefusal = std::make_unique<VMilterOutcome>(outcome);
  }
}

bool VSMTPInput::milterRefuse(const VMilterOutcome& outcome) {
  using Kind = VMilterOutcome::Kind;
  if (outcome.kind == Kind::kContinue) {
    return false;
  }
  if (!outcome.failure.empty()) {
    log(kLogProblems, "mail filter failed: %s", outcome.failure);
  }
  if (outcome.kind == Kind::kDiscard) {
    transaction_.milterDiscard = true;
    return false;
  }
  log(kLogFailures, "refused by a mail filter: %s",
      outcome.reply.empty() ? (outcome.kind == Kind::kReject ? "reject" : "tempfail")
                            : outcome.reply);
  if (!outcome.reply.empty()) {
    // 421 says the channel is closing (RFC 5321 3.8): a filter's 421 ends the session, as
    // one of our own would, instead of leaving the client to talk on.
    const bool closing = outcome.reply.compare(0, 3, "421") == 0;
    if (!writeData(outcome.reply + "\r\n", kReplyTimeOut) || closing) {
      switchStatus(kEnding);
    }
  } else if (outcome.kind == Kind::kReject) {
    sendResponse(550, std::nullopt, "5.7.1 message refused by a mail filter");
  } else {
    sendResponse(451, std::nullopt, "4.7.1 mail filter unavailable, try again later");
  }
  return true;
}

bool VSMTPInput::milterMail() {
  transaction_.milterDiscard = false;
  if (!miltersActive()) {
    return true;
  }
  if (session_.milterSessionRefusal && milterRefuse(*session_.milterSessionRefusal)) {
    return false;
  }
  session_.milters->setMacro("i", std::to_string(transaction_.tempFile->getFileID()));
  session_.milters->setMacro("{auth_type}", session_.authenticated ? session_.authMechanism : "");
  session_.milters->setMacro("{auth_authen}",
                             session_.authenticated ? session_.authenticatedUser : "");
  std::string sender = transaction_.recipientName;
  session_.milters->setMacro("{mail_addr}",
                             sender.size() >= 2 ? sender.substr(1, sender.size() - 2) : "");
  return !milterRefuse(session_.milters->mail({transaction_.recipientName}));
}

bool VSMTPInput::milterRecipient() {
  if (!miltersActive()) {
    return true;
  }
  const std::string& address = transaction_.recipientName;
  session_.milters->setMacro("{rcpt_addr}", address.size() >= 2 && address.front() == '<'
                                                ? address.substr(1, address.size() - 2)
                                                : address);
  session_.milters->setMacro("{rcpt_mailer}", transaction_.relayingRecipient ? "smtp" : "local");
  return !milterRefuse(session_.milters->recipient({transaction_.recipientName}));
}

bool VSMTPInput::milterData() {
  transaction_.milterEnvelopeSize =
      transaction_.tempFile ? transaction_.tempFile->getFileSize() : 0;
  transaction_.milterFeed.reset();
  if (!miltersActive()) {
    return true;
  }
  if (milterRefuse(session_.milters->data())) {
    session_.milters->abortMessage();
    return false;
  }
  transaction_.milterFeed = std::make_unique<VMilterFeed>(*session_.milters);
  return true;
}

VMilterFeed* VSMTPInput::milterFeed() {
  transaction_.milterTextStart = transaction_.tempFile ? transaction_.tempFile->getFileSize() : 0;
  return transaction_.milterFeed.get();
}

void VSMTPInput::milterAbort() {
  transaction_.milterFeed.reset();
  if (session_.milters != nullptr) {
    session_.milters->abortMessage();
  }
}

VSMTPInput::MilterEnd VSMTPInput::milterEndOfMessage() {
  if (transaction_.milterFeed == nullptr) {
    return transaction_.milterDiscard ? MilterEnd::kDiscard : MilterEnd::kSubmit;
  }
  const std::unique_ptr<VMilterFeed> feed = std::move(transaction_.milterFeed);
  feed->finish();
  if (milterRefuse(feed->outcome())) {
    session_.milters->abortMessage();
    return MilterEnd::kRefused;
  }
  std::vector<VMilterReply> changes;
  if (milterRefuse(session_.milters->endOfMessage(changes, milterChangeLimits()))) {
    return MilterEnd::kRefused;
  }
  if (transaction_.milterDiscard) {
    return MilterEnd::kDiscard;
  }
  if (!changes.empty() && !rewriteForMilters(*feed, changes)) {
    sendResponse(451, std::nullopt, "4.3.0 failed to apply the mail filters' changes");
    return MilterEnd::kRefused;
  }
  return MilterEnd::kSubmit;
}

bool VSMTPInput::rewriteForMilters(const VMilterFeed& feed,
                                   const std::vector<VMilterReply>& changes) {
  VTempFile& old = *transaction_.tempFile;
  const std::uint64_t size = old.getFileSize();
  // The stored text: our "Received:" line, a placeholder (our signature's, or the sender
  // checks' results field), the header block as stored, the body.
  std::uint64_t placeholderAt = 0;
  std::unique_ptr<VMessageSignature> placeholder = old.takeSignature(placeholderAt);
  const std::uint64_t blockStart = placeholder != nullptr
                                       ? placeholderAt + placeholder->placeholder().size()
                                       : transaction_.milterTextStart;
  const std::uint64_t receivedEnd =
      placeholder != nullptr ? placeholderAt : transaction_.milterTextStart;
  if (feed.bodyLength() > size || blockStart > size - feed.bodyLength() ||
      receivedEnd < transaction_.milterEnvelopeSize) {
    log(kLogFailures, "%f: the stored text does not match what the filters read", old.getFileID());
    return false;
  }
  const std::uint64_t bodyStart = size - feed.bodyLength();
  std::unique_ptr<VTempFile> fresh = VTempFile::getFresh();
  if (fresh == nullptr) {
    return false;
  }
  const std::string envelope = old.readComposed(0, transaction_.milterEnvelopeSize);
  fresh->writeString(ApplyMilterEnvelopeChanges(envelope, changes, FormMilterLine));
  // A quarantined message waits in the queue for the administrator.
  for (const VMilterReply& change : changes) {
    if (change.kind == VMilterReply::Kind::kQuarantine) {
      const std::string reason = change.text.empty() ? "quarantined by a mail filter" : change.text;
      log(kLogMajor, "%f quarantined by a mail filter: %s", old.getFileID(), reason);
      fresh->writeString(VMessage::FormHoldLine(reason));
      break;
    }
  }
  fresh->writeString(old.readComposed(transaction_.milterEnvelopeSize,
                                      receivedEnd - transaction_.milterEnvelopeSize));
  const std::string stored =
      old.readComposed(blockStart, static_cast<std::size_t>(bodyStart - blockStart));
  const bool headerChanges = std::any_of(changes.begin(), changes.end(), IsHeaderChange);
  const std::string block = headerChanges ? ApplyMilterHeaderChanges(stored, changes) : stored;
  // Our own signature is made again over the changed message; the results of the sender
  // checks stay what they were for the message as it came.
  const std::shared_ptr<VMessageSigner> signer =
      placeholder != nullptr ? signerForMessage() : nullptr;
  std::uint64_t keptPlaceholderAt = 0;
  if (signer != nullptr) {
    placeholder.reset();
    std::unique_ptr<VMessageSignature> signature =
        block.empty() ? nullptr : signer->startSignature(block);
    if (signature != nullptr) {
      fresh->startSignedText(std::move(signature), block);
    } else {
      fresh->writeString(block);
    }
  } else {
    if (placeholder != nullptr) {
      keptPlaceholderAt = fresh->getFileSize();
      fresh->writeString(placeholder->placeholder());
    }
    fresh->writeString(block);
  }
  const bool copied = copyMilterBody(old, *fresh, bodyStart, size, changes);
  if (placeholder != nullptr) {
    fresh->adoptSignature(std::move(placeholder), keptPlaceholderAt);
  }
  if (!copied || fresh->writeFailed()) {
    VTempFile::discard(std::move(fresh));
    return false;
  }
  log(kLogLowLevel, "%f rewritten as %f with %d change(s) of the mail filters", old.getFileID(),
      fresh->getFileID(), static_cast<std::int64_t>(changes.size()));
  discardTempFile();
  transaction_.tempFile = std::move(fresh);
  return true;
}

bool VSMTPInput::copyMilterBody(VTempFile& old, VTempFile& fresh, std::uint64_t from,
                                std::uint64_t to, const std::vector<VMilterReply>& changes) {
  std::string newBody;
  bool replaced = false;
  for (const VMilterReply& change : changes) {
    if (change.kind == VMilterReply::Kind::kReplaceBody) {
      replaced = true;
      newBody += change.value;
    }
  }
  if (replaced) {
    fresh.writeString(MilterTextToStored(newBody));
    return true;
  }
  for (std::uint64_t at = from; at < to && !fresh.writeFailed();) {
    const std::string piece = old.readComposed(at, kCopyPiece);
    if (piece.empty()) {
      return false;  // the stored text could not be read back
    }
    fresh.writeString(piece);
    at += piece.size();
  }
  return true;
}
