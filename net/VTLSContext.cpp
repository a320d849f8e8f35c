#include "net/VTLSContext.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <utility>

#include "core/VFiles.h"
#include "core/VLog.h"
#include "core/VServer.h"
#include "core/VSettings.h"
#include "core/VText.h"
#include "crypto/VOpenSSL.h"
#include "net/VTLSChallenge.h"
#include "net/VTLSContext_private.h"

// Several OpenSSL calls are macros that cast in C style where they are used.
#pragma GCC diagnostic ignored "-Wold-style-cast"

namespace {

// Seconds a cached session may be resumed.
constexpr long kSessionLifetime = 3600;
constexpr unsigned char kSessionIDContext[] = "zelmora";
// A generated certificate is made anew when less than this is left of it.
constexpr long kRenewalSeconds = 30L * 24 * 3600;

struct VContextFree {
  void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};
using VContextPointer = std::shared_ptr<SSL_CTX>;

std::mutex contextLock;           // a leaf: guards the three below
VContextPointer serverContext;    // guarded by contextLock
VContextPointer clientContext;    // guarded by contextLock
VContextPointer verifiedContext;  // guarded by contextLock; made when first needed
VTLSFileSettings fileSettings;    // guarded by contextLock; empty paths when unset
std::atomic<int> handshakeTimeOut{VTLSContext::kDefaultHandshakeTimeOut};

std::string TLSErrorText() {
  return OpenSSLErrorText("unknown TLS library error");
}

// What every context of ours has: TLS 1.2 and 1.3 only, no compression, no renegotiation.
// A peer that closes without close_notify (many mail clients do) is a plain close: every
// protocol here has its own end marker, so a cut stream cannot pass for a whole one.
bool ApplyCommonPolicy(SSL_CTX* context) {
  SSL_CTX_set_options(
      context, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_IGNORE_UNEXPECTED_EOF);
  // Each write is retried with the same bytes, but not always from the same address.
  SSL_CTX_set_mode(context, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  return SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION) == 1 &&
         SSL_CTX_set_cipher_list(context, VTLSContext::tCipherList) == 1 &&
         SSL_CTX_set_ciphersuites(context, VTLSContext::tCipherSuites) == 1 &&
         SSL_CTX_set1_groups_list(context, VTLSContext::tGroups) == 1;
}

VResult<VContextPointer> MakeServerContext(const std::string& certificatePath,
                                           const std::string& keyPath) {
  ERR_clear_error();
  VContextPointer context(SSL_CTX_new(TLS_server_method()), VContextFree());
  if (!context)
    return VStatus::Error(TLSErrorText());
  SSL_CTX* raw = context.get();
  if (!ApplyCommonPolicy(raw))
    return VStatus::Error(TLSErrorText());
  SSL_CTX_set_dh_auto(raw, 1);
  // Full handshakes are expensive: clients that come back resume from the cache or with a
  // ticket (TLS 1.3 tickets and TLS 1.2 tickets are on by default).
  SSL_CTX_set_session_cache_mode(raw, SSL_SESS_CACHE_SERVER);
  SSL_CTX_set_session_id_context(raw, kSessionIDContext, sizeof kSessionIDContext - 1);
  SSL_CTX_set_timeout(raw, kSessionLifetime);
  // One TLS 1.3 ticket per handshake is enough for a client that comes back; the library's
  // default of two costs a second encryption and record on every connection.
  SSL_CTX_set_num_tickets(raw, 1);
  // ACME's TLS-ALPN-01 validation handshakes ("acme-tls/1") get the challenge certificate.
  VTLSChallenge::InstallOn(raw);
  if (SSL_CTX_use_certificate_chain_file(raw, certificatePath.c_str()) != 1)
    return VStatus::Error(certificatePath + ": " + TLSErrorText());
  if (SSL_CTX_use_PrivateKey_file(raw, keyPath.c_str(), SSL_FILETYPE_PEM) != 1)
    return VStatus::Error(keyPath + ": " + TLSErrorText());
  if (SSL_CTX_check_private_key(raw) != 1)
    return VStatus::Error("the private key does not match the certificate");
  return context;
}

VResult<VContextPointer> MakeClientContext() {
  ERR_clear_error();
  VContextPointer context(SSL_CTX_new(TLS_client_method()), VContextFree());
  if (!context || !ApplyCommonPolicy(context.get()))
    return VStatus::Error(TLSErrorText());
  // Opportunistic: encryption against passive listeners; most mail hosts have no
  // certificate a client could check, so none is required.
  SSL_CTX_set_verify(context.get(), SSL_VERIFY_NONE, nullptr);
  return context;
}

// A settings path as the process sees it: absolute, or inside the base directory.
std::string ResolvePath(const std::string& path) {
  if (!path.empty() && path.front() == '/')
    return path;
  return PathInBaseDirectory(path);
}

// The client context of deliveries that require TLS: the server's certificate must chain
// to an authority of `trustFile` (PEM), or of the system's store when it is empty. The
// host name is set per connection.
VResult<VContextPointer> MakeVerifiedClientContext(const std::string& trustFile) {
  VResult<VContextPointer> made = MakeClientContext();
  if (!made.ok())
    return made.status();
  SSL_CTX* raw = made.value().get();
  SSL_CTX_set_verify(raw, SSL_VERIFY_PEER, nullptr);
  const int loaded = trustFile.empty() ? SSL_CTX_set_default_verify_paths(raw)
                                       : SSL_CTX_load_verify_locations(
                                             raw, ResolvePath(trustFile).c_str(), nullptr);
  if (loaded != 1)
    return VStatus::Error(
        (trustFile.empty() ? std::string("the system's trust store") : ResolvePath(trustFile)) +
        ": " + TLSErrorText());
  return made;
}

// The configured files, or the generated ones (made now if missing).
VStatus ChooseFiles(std::string& certificatePath, std::string& keyPath) {
  {
    const VTLSFileSettings files = ConfiguredTLSFiles();
    certificatePath = files.certificateFile;
    keyPath = files.privateKeyFile;
  }
  if (!certificatePath.empty() || !keyPath.empty()) {
    if (certificatePath.empty() || keyPath.empty())
      return VStatus::Error(std::string("both ") + VTLSContext::keyTLSCertificateFile + " and " +
                            VTLSContext::keyTLSPrivateKeyFile + " must be set");
    certificatePath = ResolvePath(certificatePath);
    keyPath = ResolvePath(keyPath);
    return VStatus::OK();
  }
  certificatePath = JoinPath(SettingsDirectoryName, VTLSContext::tGeneratedCertificateName);
  keyPath = JoinPath(SettingsDirectoryName, VTLSContext::tGeneratedKeyName);
  if (FileExists(certificatePath) && FileExists(keyPath) &&
      !CertificateExpiresWithin(certificatePath, kRenewalSeconds))
    return VStatus::OK();
  VResult<std::string> made =
      VTLSContext::MakeSelfSignedCertificate(ServerDomainName, certificatePath, keyPath);
  if (!made.ok())
    return made.status();
  ServerLog(kLogCrashesOnly, "self-signed TLS certificate made for %s", ServerDomainName);
  ConsoleLine("TLS certificate for " + ServerDomainName + " made in " + certificatePath +
              "; SHA-256 fingerprint " + made.value());
  return VStatus::OK();
}

}  // namespace

VStatus VTLSContext::Load() {
  std::string certificatePath;
  std::string keyPath;
  VStatus status = ChooseFiles(certificatePath, keyPath);
  if (status.ok())
    status = LoadFiles(certificatePath, keyPath);
  if (!status.ok()) {
    ServerLog(kLogCrashesOnly, "TLS is not available: %s", status.text());
    return status;
  }
  ServerLog(kLogMajor, "TLS certificate %s loaded, SHA-256 fingerprint %s", certificatePath,
            CertificateFingerprint());
  return status;
}

VStatus VTLSContext::LoadFiles(const std::string& certificatePath, const std::string& keyPath) {
  VResult<VContextPointer> server = MakeServerContext(certificatePath, keyPath);
  if (!server.ok())
    return server.status();
  VResult<VContextPointer> client = MakeClientContext();
  if (!client.ok())
    return client.status();
  std::lock_guard<std::mutex> guard(contextLock);
  serverContext = std::move(server.value());
  clientContext = std::move(client.value());
  // Made again from the trust file when next needed: it may have changed with the others.
  verifiedContext.reset();
  return VStatus::OK();
}

void VTLSContext::Close() {
  std::lock_guard<std::mutex> guard(contextLock);
  serverContext.reset();
  clientContext.reset();
  verifiedContext.reset();
}

bool VTLSContext::ServerReady() {
  std::lock_guard<std::mutex> guard(contextLock);
  return serverContext != nullptr;
}

int VTLSContext::HandshakeTimeOut() {
  return handshakeTimeOut.load(std::memory_order_relaxed);
}

void VTLSContext::SetHandshakeTimeOut(int seconds) {
  handshakeTimeOut.store(seconds, std::memory_order_relaxed);
}

std::string VTLSContext::CertificateFingerprint() {
  VContextPointer context;
  {
    std::lock_guard<std::mutex> guard(contextLock);
    context = serverContext;
  }
  return context ? SHA256Fingerprint(SSL_CTX_get0_certificate(context.get())) : "";
}

VTLSFileSettings ConfiguredTLSFiles() {
  std::lock_guard<std::mutex> guard(contextLock);
  return fileSettings;
}

void SetConfiguredTLSFiles(VTLSFileSettings files) {
  std::lock_guard<std::mutex> guard(contextLock);
  if (files.trustFile != fileSettings.trustFile)
    verifiedContext.reset();
  fileSettings = std::move(files);
}

ssl_st* VTLSContext::NewServerConnection() {
  VContextPointer context;
  {
    std::lock_guard<std::mutex> guard(contextLock);
    context = serverContext;
  }
  // SSL_new takes its own reference: a reload meanwhile does not pull the context away.
  return context ? SSL_new(context.get()) : nullptr;
}

ssl_st* VTLSContext::NewClientConnection() {
  VContextPointer context;
  {
    std::lock_guard<std::mutex> guard(contextLock);
    context = clientContext;
  }
  if (!context) {
    VResult<VContextPointer> made = MakeClientContext();
    if (!made.ok())
      return nullptr;
    context = std::move(made.value());
  }
  return SSL_new(context.get());
}

ssl_st* VTLSContext::NewVerifiedClientConnection() {
  VContextPointer context;
  std::string trustFile;
  {
    std::lock_guard<std::mutex> guard(contextLock);
    context = verifiedContext;
    trustFile = fileSettings.trustFile;
  }
  if (!context) {
    // Reading the trust store takes a while; it is done once, not per delivery.
    VResult<VContextPointer> made = MakeVerifiedClientContext(trustFile);
    if (!made.ok()) {
      ServerLog(kLogCrashesOnly, "TLS with verified certificates is not available: %s",
                made.status().text());
      return nullptr;
    }
    context = std::move(made.value());
    std::lock_guard<std::mutex> guard(contextLock);
    if (fileSettings.trustFile == trustFile)
      verifiedContext = context;
  }
  return SSL_new(context.get());
}
