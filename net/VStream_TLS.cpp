// Starting and ending TLS on a stream's connection. Reading and writing go through the same
// readData/writeData whether TLS is on or not (VStream.cpp).

#include "net/VStream.h"

#include <chrono>

#include "net/VTLSContext.h"
#include "net/VTLSSession.h"

bool VStream::startTLS() {
  if (tls_ || !ioSocket_) {
    return false;
  }
  // Plain bytes already read ahead of the handshake are not handed to the TLS session; they are
  // only counted in the log and then discarded.
  if (readBufferScan_ < inReadBuffer_) {
    log(3, "%d bytes sent before the TLS handshake dropped", inReadBuffer_ - readBufferScan_);
  }
  inReadBuffer_ = readBufferScan_ = 0;
  tls_ = VTLSSession::CreateServer();
  // When no server session can be created the connection is closed, whereas the two client starts
  // below leave the socket open in that case.
  if (!tls_) {
    log(3, "TLS with %i refused: no certificate is loaded", remoteAddress_.text());
    closeSocket();
    return false;
  }
  return finishHandshake("server");
}

bool VStream::startClientTLS(std::string_view serverName, int timeOutInSeconds,
                             VTLSCertificateCheck check) {
  // Cleared before the early returns, so a refused start never reports a problem left over from an
  // earlier attempt.
  certificateProblem_ = VTLSCertificateProblem::kNone;
  if (tls_ || !ioSocket_) {
    return false;
  }
  inReadBuffer_ = readBufferScan_ = 0;
  tls_ = VTLSSession::CreateClient(serverName, check);
  if (!tls_) {
    log(3, "TLS with %i not started: the TLS library failed", remoteAddress_.text());
    return false;
  }
  // The suffix is given only when a check was requested, and finishClientHandshake adds it to the
  // log only when no certificate problem was found.
  return finishClientHandshake(
      timeOutInSeconds, check != VTLSCertificateCheck::kNone ? ", certificate verified" : "");
}

bool VStream::startClientDANETLS(std::string_view serverName, int timeOutInSeconds,
                                 const std::vector<VTLSARecord>& records,
                                 const std::vector<std::string>& referenceNames) {
  certificateProblem_ = VTLSCertificateProblem::kNone;
  if (tls_ || !ioSocket_) {
    return false;
  }
  inReadBuffer_ = readBufferScan_ = 0;
  tls_ = VTLSSession::CreateClientDANE(serverName, records, referenceNames);
  if (!tls_) {
    log(3, "TLS with %i not started: no usable TLSA record or the TLS library failed",
        remoteAddress_.text());
    return false;
  }
  if (!finishClientHandshake(timeOutInSeconds, ", DANE verified")) {
    return false;
  }
  log(4, "DANE: the certificate of %i matched a %s record", remoteAddress_.text(),
      tls_->daneMatch());
  return true;
}

bool VStream::finishClientHandshake(int timeOutInSeconds, std::string_view checked) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeOutInSeconds);
  const VStatus status = tls_->handshake(ioSocket_.get(), deadline, abortRequest_);
  // Read before the status is checked, so a failed handshake still leaves its certificate problem
  // available through certificateProblem_.
  certificateProblem_ = tls_->certificateProblem();
  if (!status.ok()) {
    log(3, "TLS handshake with %i failed: %s", remoteAddress_.text(), status.text());
    // With tls_ empty again, tlsDescription returns an empty text and hasBufferedInput looks only
    // at the plain read buffer.
    tls_.reset();
    closeSocket();
    return false;
  }
  // A check that only reports (kReport) lets a handshake with a bad certificate go on.
  const bool verified = certificateProblem_ == VTLSCertificateProblem::kNone;
  log(2, "TLS started with %i: %s%s", remoteAddress_.text(), tlsDescription(),
      verified ? checked : "");
  return true;
}

int VStream::serverHandshakeTimeOut() const {
  return VTLSContext::HandshakeTimeOut();
}

bool VStream::finishHandshake(std::string_view side) {
  // The server side takes its time-out from VTLSContext, whereas the client side uses the caller's
  // seconds.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(serverHandshakeTimeOut());
  const VStatus status = tls_->handshake(ioSocket_.get(), deadline, abortRequest_);
  if (!status.ok()) {
    // The peer's address, not its HELO name: the line must say who it was.
    log(3, "TLS handshake with %i failed: %s", remoteAddress_.text(), status.text());
    tls_.reset();
    // Whatever the socket holds now is part of a broken handshake, never a command.
    closeSocket();
    return false;
  }
  log(4, "TLS started as %s: %s", side, tlsDescription());
  return true;
}

void VStream::endTLS() {
  if (tls_) {
    // closeNotify runs before the session is destroyed; afterwards tls_ is empty and
    // tlsDescription returns an empty string.
    tls_->closeNotify();
    tls_.reset();
  }
}

std::string VStream::tlsDescription() const {
  if (!tls_) {
    return "";
  }
  // The protocol version and the cipher are joined by a space, and " (resumed)" is added when the
  // session was reused.
  std::string text = tls_->protocolVersion() + " " + tls_->cipherName();
  if (tls_->sessionReused()) {
    text += " (resumed)";
  }
  return text;
}

bool VStream::hasBufferedInput() const {
  // A TLS session can hold decrypted input while the plain read buffer is drained, so both places
  // are checked.
  return readBufferScan_ < inReadBuffer_ || (tls_ && tls_->hasPendingInput());
}
