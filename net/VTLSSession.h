#pragma once
// VTLSSession: the TLS state of one connection, owned by the VStream that started TLS on its
// socket. It runs the handshake and reads and writes records, each with a deadline, waiting
// with poll() on the socket (made non-blocking), so a peer that stalls costs its session at
// most the time it was given. Only the stream's own thread uses it; abort() reaches it by
// shutting the socket down, which ends every wait.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/VStatus.h"
#include "net/VTLSARecord.h"
#include "net/VTLSCertificateCheck.h"

struct ssl_st;

class VTLSSession {
 public:
  using Deadline = std::chrono::steady_clock::time_point;

  // A server side session of the current server context; null when there is none.
  static std::unique_ptr<VTLSSession> CreateServer();
  // A client side session for a connection to `serverName` (sent as SNI when it is a name).
  // With kRequire the handshake fails unless the server's certificate chains to a trusted
  // authority ("TLSTrustFile", else the system's store) and names `serverName` (a host name,
  // or an IPv4 address with or without brackets); kReport checks the same but only keeps the
  // outcome (certificateProblem). Null when the name cannot be checked.
  static std::unique_ptr<VTLSSession> CreateClient(
      std::string_view serverName, VTLSCertificateCheck check = VTLSCertificateCheck::kNone);
  // A client session that checks the server's certificate against `trustFile` (PEM, an
  // absolute path; the system's store when empty) and `serverName`, whatever "TLSTrustFile"
  // says: for outbound HTTPS (net/VTLSSession_Trust.cpp). Null (logged) when the trust file
  // cannot be read or the name cannot be checked.
  static std::unique_ptr<VTLSSession> CreateClientTrusting(std::string_view serverName,
                                                           const std::string& trustFile);
  // A client session that authenticates the server by DANE (RFC 7672 3): its certificate or
  // key must match one of `records` (DANE-EE(3) or DANE-TA(2), selector 0 or 1, matching 0 to
  // 2; others are skipped). A DANE-EE match needs no name and no date check; a chain up to a
  // DANE-TA match must name one of `referenceNames` (the first also goes out as SNI, else
  // `serverName`). The system's authorities are never asked (net/VTLSSession_DANE.cpp). Null
  // (logged) when no record can be used or the library fails.
  static std::unique_ptr<VTLSSession> CreateClientDANE(
      std::string_view serverName, const std::vector<VTLSARecord>& records,
      const std::vector<std::string>& referenceNames);
  ~VTLSSession();
  VTLSSession(const VTLSSession&) = delete;
  VTLSSession& operator=(const VTLSSession&) = delete;

  // Takes `socket` (set non-blocking) and runs the handshake until `deadline`. The error
  // text says why it failed: a time-out, a closed peer, or OpenSSL's reason.
  VStatus handshake(int socket, Deadline deadline, const std::atomic<bool>& abortFlag);
  // One read of application data: the byte count, 0 when the peer closed, -2 on time-out,
  // -1 on error or abort.
  int read(void* buffer, std::size_t size, Deadline deadline, const std::atomic<bool>& abortFlag);
  // Writes every byte; the error text on failure.
  VStatus write(const void* bytes, std::size_t length, Deadline deadline,
                const std::atomic<bool>& abortFlag);
  // Decrypted bytes waiting, which poll() on the socket cannot see.
  bool hasPendingInput() const;
  // Lets the library free its record buffers whenever they are empty (SSL_MODE_RELEASE_BUFFERS):
  // for a session parked without a thread, which would otherwise keep some 34 KB of them.
  void releaseIdleBuffers();
  // Sends close_notify if the socket takes it at once; never waits.
  void closeNotify();

  std::string protocolVersion() const;  // "TLSv1.3"
  std::string cipherName() const;       // "TLS_AES_256_GCM_SHA384"
  bool sessionReused() const;
  // What the certificate check found, after a handshake (done or failed) of a client session
  // made with kReport or kRequire; kNone otherwise.
  VTLSCertificateProblem certificateProblem() const;
  // With DANE: which record matched ("DANE-EE", "DANE-TA"); empty otherwise.
  std::string daneMatch() const;

 private:
  explicit VTLSSession(ssl_st* ssl) : ssl_(ssl) {}
  // Waits for what the last call asked for; 1 ready, 0 time-out, -1 error or abort.
  int waitFor(int sslError, Deadline deadline, const std::atomic<bool>& abortFlag) const;

  ssl_st* ssl_;  // owned
  int socket_ = -1;
  bool checked_ = false;  // the certificate is checked (kReport or kRequire)
};
