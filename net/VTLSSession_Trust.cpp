// Client sessions with a trust store of their own, for outbound HTTPS (the ACME client):
// its authorities are not the ones relaying trusts ("TLSTrustFile"), so it has its own
// contexts, one per trust file, made when first needed and kept.

#include "net/VTLSSession.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <map>
#include <memory>
#include <mutex>

#include "core/VLog.h"
#include "crypto/VOpenSSL.h"
#include "net/VTCP.h"

// Several OpenSSL calls are macros that cast in C style where they are used.
#pragma GCC diagnostic ignored "-Wold-style-cast"

namespace {

// Passed to the shared pointer so the context is freed once the map and every holder have let it
// go.
struct VContextFree {
  void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};
using VContextPointer = std::shared_ptr<SSL_CTX>;

std::mutex trustLock;                                     // a leaf: guards the map
// Keyed by trust file path, the empty string standing for the system's store; entries are never
// removed.
std::map<std::string, VContextPointer> trustingContexts;  // guarded by trustLock

// Builds a client context that verifies the peer, allows TLS 1.2 and newer, and trusts only
// `trustFile` or the system's default paths; on any failed step the partly made context is freed
// with the pointer.
VResult<VContextPointer> MakeTrustingContext(const std::string& trustFile) {
  ERR_clear_error();
  VContextPointer context(SSL_CTX_new(TLS_client_method()), VContextFree());
  if (!context)
    return OpenSSLFailure("TLS client context");
  SSL_CTX* raw = context.get();
  SSL_CTX_set_options(
      raw, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_IGNORE_UNEXPECTED_EOF);
  SSL_CTX_set_mode(raw, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_CTX_set_verify(raw, SSL_VERIFY_PEER, nullptr);
  if (SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION) != 1)
    return OpenSSLFailure("TLS client context");
  const int loaded = trustFile.empty()
                         ? SSL_CTX_set_default_verify_paths(raw)
                         : SSL_CTX_load_verify_locations(raw, trustFile.c_str(), nullptr);
  if (loaded != 1)
    return OpenSSLFailure(trustFile.empty() ? "the system's trust store" : trustFile.c_str());
  return context;
}

}  // namespace

std::unique_ptr<VTLSSession> VTLSSession::CreateClientTrusting(std::string_view serverName,
                                                               const std::string& trustFile) {
  InitTCP();
  VContextPointer context;
  {
    std::lock_guard<std::mutex> guard(trustLock);
    auto found = trustingContexts.find(trustFile);
    if (found != trustingContexts.end())
      context = found->second;
  }
  if (!context) {
    VResult<VContextPointer> made = MakeTrustingContext(trustFile);
    if (!made.ok()) {
      ServerLog(kLogFailures, "outbound HTTPS is not available: %s", made.status().text());
      return nullptr;
    }
    context = made.value();
    std::lock_guard<std::mutex> guard(trustLock);
    trustingContexts[trustFile] = context;
  }
  std::string name(serverName);
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']')
    name = name.substr(1, name.size() - 2);
  ssl_st* ssl = SSL_new(context.get());
  if (ssl == nullptr)
    return nullptr;
  auto session = std::unique_ptr<VTLSSession>(new VTLSSession(ssl));
  SSL_set_connect_state(ssl);
  // Only digits and dots, or any colon, means an address; an empty name also counts as one but is
  // refused below.
  const bool isAddress = name.find_first_not_of("0123456789.") == std::string::npos ||
                         name.find(':') != std::string::npos;
  X509_VERIFY_PARAM* parameters = SSL_get0_param(ssl);
  X509_VERIFY_PARAM_set_hostflags(parameters, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  // Addresses are matched against the certificate's IP entries, names against its DNS names with
  // partial wildcards refused; unparsable input leaves `named` other than 1.
  const int named = isAddress ? X509_VERIFY_PARAM_set1_ip_asc(parameters, name.c_str())
                              : X509_VERIFY_PARAM_set1_host(parameters, name.c_str(), 0);
  // Returning here drops `session`, which frees `ssl`.
  if (name.empty() || named != 1)
    return nullptr;
  // SNI carries host names only, so no name is sent for an address.
  if (!isAddress)
    SSL_set_tlsext_host_name(ssl, name.c_str());
  return session;
}
