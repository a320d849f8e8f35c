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
#include "core/VMailHostName.h"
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
// Far more than any chain of certificates: a larger file is not one.
constexpr std::size_t kPEMFileMax = 1024 * 1024;

std::mutex contextLock;                       // a leaf: guards the five below
VContextPointer serverContext;                // guarded by contextLock
VContextPointer clientContext;                // guarded by contextLock
VContextPointer verifiedContext;              // guarded by contextLock; made when first needed
VTLSFileSettings fileSettings;                // guarded by contextLock; empty paths when unset
std::optional<VCertificateInfo> defaultInfo;  // guarded by contextLock; of serverContext
std::atomic<int> handshakeTimeOut{VTLSContext::kDefaultHandshakeTimeOut};

std::string TLSErrorText() {
  return OpenSSLErrorText("unknown TLS library error");
}

// The client's server name (SNI) picks the certificate: the set's entry for it takes the
// connection over to its own context, which holds that chain and key. The session cache and
// tickets stay those of the default context the connection was made from. Runs on the
// session's thread during the handshake.
int SelectCertificate(SSL* ssl, int* /*alert*/, void* /*argument*/) {
  // A client that names no server connected to the host mail programs are told to use:
  // the certificate of MailHostName when the set holds one (an ACME certificate), otherwise
  // the default one.
  const char* asked = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  const std::string serverName = asked != nullptr ? std::string(asked) : MailHostName();
  // The table stays alive while we look; SSL_set_SSL_CTX takes its own reference.
  const std::shared_ptr<const VTLSCertificateSet> set = CurrentCertificateSet();
  if (const VTLSCertificateSet::Entry* entry = set->find(serverName)) {
    SSL_set_SSL_CTX(ssl, entry->context.get());
  }
  return SSL_TLSEXT_ERR_OK;
}

// The default context: the default certificate, and the choice of another by name.
VResult<VContextPointer> MakeDefaultContext(const std::string& certificatePath,
                                            const std::string& keyPath, VCertificateInfo& info) {
  VResult<std::string> chain = LoadWholeFile(certificatePath, kPEMFileMax);
  if (!chain.ok())
    return chain.status();
  VResult<std::string> key = LoadWholeFile(keyPath, kPEMFileMax);
  if (!key.ok())
    return key.status();
  VResult<VLoadedCertificate> loaded =
      LoadCertificatePEM(chain.value(), key.value(), std::time(nullptr));
  if (!loaded.ok())
    return VStatus::Error(certificatePath + ": " + loaded.status().text());
  SSL_CTX_set_tlsext_servername_callback(loaded.value().context.get(), SelectCertificate);
  info = std::move(loaded.value().info);
  return std::move(loaded.value().context);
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
                                             raw, ResolveTLSPath(trustFile).c_str(), nullptr);
  if (loaded != 1)
    return VStatus::Error(
        (trustFile.empty() ? std::string("the system's trust store") : ResolveTLSPath(trustFile)) +
        ": " + TLSErrorText());
  return made;
}

}  // namespace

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

VStatus VTLSContext::LoadFiles(const std::string& certificatePath, const std::string& keyPath,
                               VCertificateSource source) {
  VCertificateInfo info;
  VResult<VContextPointer> server = MakeDefaultContext(certificatePath, keyPath, info);
  if (!server.ok())
    return server.status();
  VResult<VContextPointer> client = MakeClientContext();
  if (!client.ok())
    return client.status();
  info.source = source;
  info.isDefault = true;
  info.name = info.names.empty() ? std::string() : info.names.front();
  std::lock_guard<std::mutex> guard(contextLock);
  serverContext = std::move(server.value());
  clientContext = std::move(client.value());
  defaultInfo = std::move(info);
  // Made again from the trust file when next needed: it may have changed with the others.
  verifiedContext.reset();
  return VStatus::OK();
}

void VTLSContext::Close() {
  VTLSCertificates::Clear();
  std::lock_guard<std::mutex> guard(contextLock);
  serverContext.reset();
  clientContext.reset();
  verifiedContext.reset();
  defaultInfo.reset();
}

bool VTLSContext::ServerReady() {
  std::lock_guard<std::mutex> guard(contextLock);
  return serverContext != nullptr;
}

int VTLSContext::HandshakeTimeOut() {
  return handshakeTimeOut.load(std::memory_order_relaxed);
}

std::string VTLSContext::TrustFilePath() {
  std::lock_guard<std::mutex> guard(contextLock);
  return fileSettings.trustFile.empty() ? std::string() : ResolveTLSPath(fileSettings.trustFile);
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

std::optional<VCertificateInfo> DefaultCertificateInfo() {
  std::lock_guard<std::mutex> guard(contextLock);
  return defaultInfo;
}

std::string ResolveTLSPath(const std::string& path) {
  if (!path.empty() && path.front() == '/')
    return path;
  return PathInBaseDirectory(path);
}

VResult<VContextPointer> NewServerContext() {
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
  // Every context needs it: a name's own context takes the handshake over before ALPN.
  VTLSChallenge::InstallOn(raw);
  return context;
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
