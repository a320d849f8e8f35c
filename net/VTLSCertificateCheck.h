#pragma once
// How an outgoing TLS session checks the server's certificate, and what was wrong with it.
// Shared by VTLSSession and VStream so that the delivery channels can tell certificate
// failures apart (for the TLS reports) without seeing OpenSSL.

enum class VTLSCertificateCheck {
  kNone,     // any certificate: opportunistic encryption
  kReport,   // checked (trusted authority, names the host) and the outcome kept, never failing
  kRequire,  // checked, and the handshake fails unless it passes
};

enum class VTLSCertificateProblem {
  kNone,          // checked and good, or not checked
  kHostMismatch,  // does not name the host
  kExpired,       // expired or not yet valid
  kNotTrusted,    // self-signed, or no chain to a trusted authority
  kOther,         // any other failure of the check
};
