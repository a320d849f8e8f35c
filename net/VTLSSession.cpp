#include "net/VTLSSession.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "crypto/VOpenSSL.h"
#include "net/VTCP.h"
#include "net/VTLSContext.h"

// Several OpenSSL calls are macros that cast in C style where they are used.
#pragma GCC diagnostic ignored "-Wold-style-cast"

namespace {

int PollMilliseconds(VTLSSession::Deadline deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
  if (left <= 0)
    return 0;
  return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

// The reason OpenSSL gives for the last failure on this thread, or the system's.
std::string LastErrorText(int sslError) {
  std::string reason = OpenSSLErrorText("");
  if (!reason.empty()) {
    return reason;
  }
  if (sslError == SSL_ERROR_SYSCALL) {
    return errno != 0 ? std::strerror(errno) : "the peer closed the connection";
  }
  if (sslError == SSL_ERROR_ZERO_RETURN) {
    return "the peer closed the connection";
  }
  return "TLS error " + std::to_string(sslError);
}

}  // namespace

std::unique_ptr<VTLSSession> VTLSSession::CreateServer() {
  // The library writes with write(), not with MSG_NOSIGNAL: a peer that went away must give
  // EPIPE, not end the process.
  InitTCP();
  ssl_st* ssl = VTLSContext::NewServerConnection();
  if (ssl == nullptr)
    return nullptr;
  SSL_set_accept_state(ssl);
  return std::unique_ptr<VTLSSession>(new VTLSSession(ssl));
}

std::unique_ptr<VTLSSession> VTLSSession::CreateClient(std::string_view serverName,
                                                       VTLSCertificateCheck check) {
  InitTCP();
  const bool verifyCertificate = check != VTLSCertificateCheck::kNone;
  ssl_st* ssl = verifyCertificate ? VTLSContext::NewVerifiedClientConnection()
                                  : VTLSContext::NewClientConnection();
  if (ssl == nullptr)
    return nullptr;
  auto session = std::unique_ptr<VTLSSession>(new VTLSSession(ssl));
  SSL_set_connect_state(ssl);
  std::string name(serverName);
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']')
    name = name.substr(1, name.size() - 2);
  // SNI carries host names only, never an address literal.
  const bool isAddress = name.find_first_not_of("0123456789.") == std::string::npos;
  if (!name.empty() && !isAddress) {
    SSL_set_tlsext_host_name(ssl, name.c_str());
  }
  if (verifyCertificate) {
    // The chain must lead to a trusted authority and the certificate must name the host
    // (or the address) connected to; otherwise the handshake fails.
    X509_VERIFY_PARAM* parameters = SSL_get0_param(ssl);
    X509_VERIFY_PARAM_set_hostflags(parameters, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    const int named = isAddress ? X509_VERIFY_PARAM_set1_ip_asc(parameters, name.c_str())
                                : X509_VERIFY_PARAM_set1_host(parameters, name.c_str(), 0);
    if (name.empty() || named != 1)
      return nullptr;
    // kReport: the library still checks the chain and the name and keeps the result
    // (SSL_get_verify_result), but lets the handshake go on.
    SSL_set_verify(ssl, check == VTLSCertificateCheck::kRequire ? SSL_VERIFY_PEER : SSL_VERIFY_NONE,
                   nullptr);
    session->checked_ = true;
  }
  return session;
}

VTLSCertificateProblem VTLSSession::certificateProblem() const {
  if (!checked_)
    return VTLSCertificateProblem::kNone;
  switch (SSL_get_verify_result(ssl_)) {
    case X509_V_OK:
      // A handshake that never reached the certificate leaves X509_V_OK: no peer certificate
      // means nothing was checked, which is no pass.
      return SSL_get0_peer_certificate(ssl_) != nullptr ? VTLSCertificateProblem::kNone
                                                        : VTLSCertificateProblem::kOther;
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return VTLSCertificateProblem::kHostMismatch;
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return VTLSCertificateProblem::kExpired;
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_CERT_UNTRUSTED:
      return VTLSCertificateProblem::kNotTrusted;
    default:
      return VTLSCertificateProblem::kOther;
  }
}

VTLSSession::~VTLSSession() {
  SSL_free(ssl_);
}

int VTLSSession::waitFor(int sslError, Deadline deadline,
                         const std::atomic<bool>& abortFlag) const {
  const short events = sslError == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN;
  for (;;) {
    if (abortFlag.load(std::memory_order_acquire))
      return -1;
    pollfd pfd{socket_, events, 0};
    const int ready = poll(&pfd, 1, PollMilliseconds(deadline));
    if (ready < 0 && errno == EINTR)
      continue;
    if (ready < 0)
      return -1;
    return ready == 0 ? 0 : 1;
  }
}

VStatus VTLSSession::handshake(int socket, Deadline deadline, const std::atomic<bool>& abortFlag) {
  socket_ = socket;
  const int flags = fcntl(socket, F_GETFL, 0);
  if (flags < 0 || fcntl(socket, F_SETFL, flags | O_NONBLOCK) != 0)
    return VStatus::Error(std::string("cannot set up the socket: ") + std::strerror(errno));
  // The handshake, the session tickets and each reply are records written one after the
  // other; held back until the peer acknowledges the last one, each would wait for its
  // delayed acknowledgement (some 40 ms).
  SetNoDelay(socket);
  if (SSL_set_fd(ssl_, socket) != 1)
    return VStatus::Error(LastErrorText(SSL_ERROR_SSL));
  for (;;) {
    ERR_clear_error();
    errno = 0;
    const int result = SSL_do_handshake(ssl_);
    if (result == 1)
      return VStatus::OK();
    const int error = SSL_get_error(ssl_, result);
    if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
      std::string text = LastErrorText(error);
      const long verified = SSL_get_verify_result(ssl_);
      if (verified != X509_V_OK) {
        // "certificate verify failed" alone does not say what is wrong with it.
        text += std::string(" (") + X509_verify_cert_error_string(verified) + ")";
      }
      return VStatus::Error(text);
    }
    const int ready = waitFor(error, deadline, abortFlag);
    if (ready == 0)
      return VStatus::Error("time-out");
    if (ready < 0)
      return VStatus::Error("aborted");
  }
}

int VTLSSession::read(void* buffer, std::size_t size, Deadline deadline,
                      const std::atomic<bool>& abortFlag) {
  const int wanted = static_cast<int>(std::min<std::size_t>(size, INT_MAX));
  for (;;) {
    if (abortFlag.load(std::memory_order_acquire))
      return -1;
    ERR_clear_error();
    errno = 0;
    const int got = SSL_read(ssl_, buffer, wanted);
    if (got > 0)
      return got;
    const int error = SSL_get_error(ssl_, got);
    if (error == SSL_ERROR_ZERO_RETURN)
      return 0;
    if (error == SSL_ERROR_SYSCALL && errno == 0 && ERR_peek_error() == 0)
      return 0;  // the peer closed the connection without close_notify
    if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
      ERR_clear_error();
      return -1;
    }
    const int ready = waitFor(error, deadline, abortFlag);
    if (ready <= 0)
      return ready == 0 ? -2 : -1;
  }
}

VStatus VTLSSession::write(const void* bytes, std::size_t length, Deadline deadline,
                           const std::atomic<bool>& abortFlag) {
  const char* next = static_cast<const char*>(bytes);
  std::size_t sent = 0;
  while (sent < length) {
    if (abortFlag.load(std::memory_order_acquire))
      return VStatus::Error("aborted");
    ERR_clear_error();
    errno = 0;
    const int piece = static_cast<int>(std::min<std::size_t>(length - sent, INT_MAX));
    const int put = SSL_write(ssl_, next + sent, piece);
    if (put > 0) {
      sent += static_cast<std::size_t>(put);
      continue;
    }
    const int error = SSL_get_error(ssl_, put);
    if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE)
      return VStatus::Error(LastErrorText(error));
    // A retried SSL_write must be given the same bytes again, which the loop does.
    const int ready = waitFor(error, deadline, abortFlag);
    if (ready == 0)
      return VStatus::Error("time-out");
    if (ready < 0)
      return VStatus::Error("aborted");
  }
  return VStatus::OK();
}

bool VTLSSession::hasPendingInput() const {
  // SSL_has_pending also sees a whole record read from the socket and not yet decrypted.
  return SSL_pending(ssl_) > 0 || SSL_has_pending(ssl_) == 1;
}

void VTLSSession::releaseIdleBuffers() {
  SSL_set_mode(ssl_, SSL_MODE_RELEASE_BUFFERS);
}

void VTLSSession::closeNotify() {
  if (socket_ < 0 || !SSL_is_init_finished(ssl_))
    return;
  // The socket is non-blocking: what does not go out at once is dropped, never waited for.
  ERR_clear_error();
  SSL_shutdown(ssl_);
  ERR_clear_error();
}

std::string VTLSSession::protocolVersion() const {
  return SSL_get_version(ssl_);
}

std::string VTLSSession::cipherName() const {
  const char* name = SSL_get_cipher_name(ssl_);
  return name != nullptr ? name : "";
}

bool VTLSSession::sessionReused() const {
  return SSL_session_reused(ssl_) == 1;
}
