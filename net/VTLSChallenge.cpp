#include "net/VTLSChallenge.h"

#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "core/VLog.h"
#include "crypto/VOpenSSL.h"

namespace {

struct VCertificateFree {
  void operator()(X509* certificate) const { X509_free(certificate); }
};

struct VChallengeEntry {
  std::shared_ptr<X509> certificate;
  std::shared_ptr<EVP_PKEY> key;
};

std::mutex challengeLock;                           // a leaf: guards the table
std::map<std::string, VChallengeEntry> challenges;  // guarded by challengeLock; by lower-case name

std::string Lower(std::string_view name) {
  std::string lower(name);
  for (char& c : lower)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower;
}

// Whether the client's ALPN list (length-prefixed names) holds "acme-tls/1".
bool OffersACME(const unsigned char* in, unsigned int length) {
  for (unsigned int at = 0; at < length;) {
    const unsigned int size = in[at];
    if (at + 1 + size > length)
      return false;
    if (std::string_view(reinterpret_cast<const char*>(in + at + 1), size) ==
        VTLSChallenge::tALPNProtocol)
      return true;
    at += 1 + size;
  }
  return false;
}

// The ALPN callback runs after SNI and before the server's certificate is chosen, so the
// challenge certificate can still take the place of the configured one.
int SelectProtocol(SSL* ssl, const unsigned char** out, unsigned char* outLength,
                   const unsigned char* in, unsigned int inLength, void*) {
  if (!OffersACME(in, inLength))
    return SSL_TLSEXT_ERR_NOACK;
  const char* serverName = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  VChallengeEntry entry;
  {
    std::lock_guard<std::mutex> guard(challengeLock);
    auto found = challenges.find(Lower(serverName != nullptr ? serverName : ""));
    if (found != challenges.end())
      entry = found->second;
  }
  if (!entry.certificate) {
    ServerLog(kLogProblems, "TLS-ALPN-01 handshake for %s refused: no challenge open",
              serverName != nullptr ? serverName : "(no name)");
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  }
  // The challenge certificate must be the only one: with the configured certificate left
  // in another slot (an RSA one beside this ECDSA one) the library may choose that instead.
  SSL_certs_clear(ssl);
  if (SSL_use_certificate(ssl, entry.certificate.get()) != 1 ||
      SSL_use_PrivateKey(ssl, entry.key.get()) != 1)
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  *out = reinterpret_cast<const unsigned char*>(VTLSChallenge::tALPNProtocol.data());
  *outLength = static_cast<unsigned char>(VTLSChallenge::tALPNProtocol.size());
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace

VStatus VTLSChallenge::Set(std::string_view name, std::string_view certificatePEM,
                           std::string_view keyPEM) {
  ERR_clear_error();
  std::unique_ptr<BIO, VBIOFree> certificateText(
      BIO_new_mem_buf(certificatePEM.data(), static_cast<int>(certificatePEM.size())));
  std::unique_ptr<BIO, VBIOFree> keyText(
      BIO_new_mem_buf(keyPEM.data(), static_cast<int>(keyPEM.size())));
  VChallengeEntry entry;
  entry.certificate.reset(PEM_read_bio_X509(certificateText.get(), nullptr, nullptr, nullptr),
                          VCertificateFree());
  entry.key.reset(PEM_read_bio_PrivateKey(keyText.get(), nullptr, nullptr, nullptr), VKeyFree());
  if (!entry.certificate || !entry.key)
    return OpenSSLFailure("challenge certificate");
  std::lock_guard<std::mutex> guard(challengeLock);
  challenges[Lower(name)] = std::move(entry);
  return VStatus::OK();
}

void VTLSChallenge::Remove(std::string_view name) {
  std::lock_guard<std::mutex> guard(challengeLock);
  challenges.erase(Lower(name));
}

void VTLSChallenge::InstallOn(ssl_ctx_st* context) {
  SSL_CTX_set_alpn_select_cb(context, &SelectProtocol, nullptr);
}
