#pragma once
// Shared by the VTLSContext and VTLSCertificates files only: the OpenSSL side of the
// certificates.

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/VStatus.h"
#include "net/VTLSCertificateSet.h"
#include "net/VTLSCertificates.h"

// The certificate and key paths as the main settings give them (empty when unset).
struct VTLSFileSettings {
  std::string certificateFile;
  std::string privateKeyFile;
  std::string trustFile;  // "TLSTrustFile"; empty: the system's store
};
VTLSFileSettings ConfiguredTLSFiles();
void SetConfiguredTLSFiles(VTLSFileSettings files);
// A settings path as the process sees it: absolute, or inside the base directory.
std::string ResolveTLSPath(const std::string& path);

// "AB:CD:..." of a certificate's SHA-256 digest; empty when it cannot be computed.
std::string SHA256Fingerprint(const X509* certificate);

// Whether the PEM certificate in `path` ends within `seconds` from now; true when it cannot
// be read.
bool CertificateExpiresWithin(const std::string& path, long seconds);

struct VContextFree {
  void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};
using VContextPointer = std::shared_ptr<SSL_CTX>;

// Our protocol policy on `context`: TLS 1.2 and 1.3 only, our ciphers and groups, no
// compression, no renegotiation (VTLSContext.cpp). False when the library refused a part.
bool ApplyCommonPolicy(SSL_CTX* context);

// A server context with our protocol policy, session cache and tickets, and no certificate
// yet (VTLSContext.cpp).
VResult<VContextPointer> NewServerContext();

// ---- PEM (VTLSContext_PEM.cpp) ------------------------------------------------------------

struct VLoadedCertificate {
  VContextPointer context;  // a server context holding the chain and the key
  VCertificateInfo info;    // name empty; source as given
};
// Parses `chainPem` (the leaf first, then its authorities) and `keyPem`; refuses a text
// without a certificate or key, a key that does not belong to the leaf, and a certificate
// that is not valid at `now`.
VResult<VLoadedCertificate> LoadCertificatePEM(std::string_view chainPem, std::string_view keyPem,
                                               std::time_t now);
// The description of the first certificate of `chainPem`.
VResult<VCertificateInfo> DescribeCertificatePEM(std::string_view chainPem);

// A self-signed certificate for `hostName` (ECDSA P-256) valid from `notBefore` to `notAfter`:
// both PEM texts and the certificate's SHA-256 fingerprint (VTLSContext_Certificate.cpp).
struct VSelfSignedPEM {
  std::string certificate;
  std::string key;
  std::string fingerprint;
};
VResult<VSelfSignedPEM> MakeSelfSignedPEM(std::string_view hostName, std::time_t notBefore,
                                          std::time_t notAfter);

// ---- The set (VTLSCertificates.cpp) --------------------------------------------------------

// The table handshakes choose from; never null.
std::shared_ptr<const VTLSCertificateSet> CurrentCertificateSet();

// ---- The default certificate (VTLSContext.cpp) ---------------------------------------------

// The description of the default certificate; none before a load.
std::optional<VCertificateInfo> DefaultCertificateInfo();
// Whether the PEM certificate in `path` names `hostName` (its subject alternative names, as a
// client checks them); false when it cannot be read.
bool CertificateNamesHost(const std::string& path, const std::string& hostName);

// ---- DANE (VTLSCertificates_DANE.cpp) ------------------------------------------------------

// Whether a certificate with the key `newSPKISHA256` may replace `inUse`, the one the mail
// host is served with now (`keptName`: the name it is listed under, "" for the default): the
// published TLSA records of the mail host decide (net/VDANEKeys.h). A refusal is logged and
// noted beside the kept certificate (its VCertificateInfo::daneWarning) and returned as the
// error; a switch forgets the note. Asks the resolver only when a certificate is in use.
VStatus CheckMailHostKey(const std::string& keptName, std::string_view newSPKISHA256,
                         const std::optional<VCertificateInfo>& inUse);
// The note of a refusal beside `keptName`, if any.
std::string MailHostKeyWarning(const std::string& keptName);
