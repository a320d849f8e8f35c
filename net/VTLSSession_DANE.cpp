// Client sessions authenticated by DANE (RFC 7672 3): the server's certificate is checked
// against the TLSA records the delivery found, with OpenSSL's own DANE code. These sessions
// have a context of their own, made when first needed: DANE is enabled on it, and it trusts
// no authority, so a certificate passes only through a TLSA record.

#include "net/VTLSSession.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <memory>
#include <mutex>

#include "core/VLog.h"
#include "crypto/VOpenSSL.h"
#include "net/VTCP.h"
#include "net/VTLSContext_private.h"

// Several OpenSSL calls are macros that cast in C style where they are used.
#pragma GCC diagnostic ignored "-Wold-style-cast"

namespace {

std::mutex daneLock;                                 // a leaf: guards the context
std::unique_ptr<SSL_CTX, VContextFree> daneContext;  // guarded by daneLock; kept once made

VResult<SSL_CTX*> MakeDANEContext() {
  ERR_clear_error();
  std::unique_ptr<SSL_CTX, VContextFree> context(SSL_CTX_new(TLS_client_method()));
  if (!context)
    return OpenSSLFailure("DANE client context");
  SSL_CTX* raw = context.get();
  SSL_CTX_set_verify(raw, SSL_VERIFY_PEER, nullptr);
  if (!ApplyCommonPolicy(raw) || SSL_CTX_dane_enable(raw) <= 0)
    return OpenSSLFailure("DANE client context");
  daneContext = std::move(context);
  return raw;
}

SSL_CTX* DANEContext() {
  std::lock_guard<std::mutex> guard(daneLock);
  if (daneContext)
    return daneContext.get();
  VResult<SSL_CTX*> made = MakeDANEContext();
  if (!made.ok()) {
    ServerLog(kLogFailures, "DANE is not available: %s", made.status().text());
    return nullptr;
  }
  return made.value();
}

}  // namespace

std::unique_ptr<VTLSSession> VTLSSession::CreateClientDANE(
    std::string_view serverName, const std::vector<VTLSARecord>& records,
    const std::vector<std::string>& referenceNames) {
  InitTCP();
  SSL_CTX* context = DANEContext();
  if (context == nullptr)
    return nullptr;
  ssl_st* ssl = SSL_new(context);
  if (ssl == nullptr)
    return nullptr;
  auto session = std::unique_ptr<VTLSSession>(new VTLSSession(ssl));
  SSL_set_connect_state(ssl);
  const std::string baseName =
      referenceNames.empty() ? std::string(serverName) : referenceNames.front();
  if (baseName.empty() || SSL_set_tlsext_host_name(ssl, baseName.c_str()) != 1 ||
      SSL_dane_enable(ssl, baseName.c_str()) <= 0) {
    return nullptr;
  }
  for (std::size_t i = 1; i < referenceNames.size(); ++i) {
    if (SSL_add1_host(ssl, referenceNames[i].c_str()) != 1)
      return nullptr;
  }
  // A DANE-EE record pins the very key or certificate: its names and dates say nothing more
  // (RFC 7672 3.1.1). A DANE-TA chain is checked as usual, names included.
  SSL_dane_set_flags(ssl, DANE_FLAG_NO_DANE_EE_NAMECHECKS);
  X509_VERIFY_PARAM_set_hostflags(SSL_get0_param(ssl), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  int added = 0;
  for (const VTLSARecord& record : records) {
    if (!IsUsableSMTPTLSARecord(record))
      continue;
    // A record the library refuses (a digest of the wrong length) is skipped, like an
    // unusable one.
    if (SSL_dane_tlsa_add(ssl, record.usage, record.selector, record.matching, record.data.data(),
                          record.data.size()) > 0) {
      ++added;
    }
  }
  ERR_clear_error();
  if (added == 0) {
    ServerLog(kLogProblems, "DANE with %s: no usable TLSA record", std::string(serverName));
    return nullptr;
  }
  return session;
}

std::string VTLSSession::daneMatch() const {
  std::uint8_t usage = 0;
  std::uint8_t selector = 0;
  std::uint8_t matching = 0;
  if (SSL_get0_dane_tlsa(ssl_, &usage, &selector, &matching, nullptr, nullptr) < 0)
    return {};
  return usage == 3 ? "DANE-EE" : usage == 2 ? "DANE-TA" : "DANE";
}
