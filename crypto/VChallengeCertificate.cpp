/*
 * Makes the self-signed certificate and fresh P-256 key that answer a TLS-ALPN-01 challenge, and
 * returns both as PEM. MakeALPNChallengeCertificate sets a random serial, the validity window, the
 * name as CN and as the only DNS subjectAltName, and the critical acmeIdentifier extension from
 * AddACMEIdentifier, then signs with the new key. The issuer name is set to the subject, so the
 * certificate is its own issuer. ToPEM turns each writer lambda into a string, and an empty string
 * marks a failed write.
 */
#include "crypto/VChallengeCertificate.h"

#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

#include "crypto/VDigest.h"
#include "crypto/VOpenSSL.h"

// Several OpenSSL calls are macros that cast in C style where they are used.
#pragma GCC diagnostic ignored "-Wold-style-cast"

namespace {

// id-pe-acmeIdentifier (RFC 8737 section 6.1).
constexpr const char* kACMEIdentifierOID = "1.3.6.1.5.5.7.1.31";
// The certificate ends seven days after it is made: 7 * 24 * 3600 = 604800 seconds.
constexpr long kValiditySeconds = 7L * 24 * 3600;

struct VCertificateFree {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
struct VOctetsFree {
  void operator()(ASN1_OCTET_STRING* octets) const { ASN1_OCTET_STRING_free(octets); }
};
struct VObjectFree {
  void operator()(ASN1_OBJECT* object) const { ASN1_OBJECT_free(object); }
};

// The extension's value is the DER of an OCTET STRING of the 32 digest bytes.
bool AddACMEIdentifier(X509* certificate, std::string_view keyAuthorization) {
  const std::string digest = VSHA256::Of(keyAuthorization);
  // 0x04 is the OCTET STRING tag and the second byte is the digest length, 32, which fits the
  // one-byte short form; the whole value is 34 bytes.
  std::string der = {0x04, static_cast<char>(digest.size())};
  der += digest;
  std::unique_ptr<ASN1_OCTET_STRING, VOctetsFree> value(ASN1_OCTET_STRING_new());
  std::unique_ptr<ASN1_OBJECT, VObjectFree> oid(OBJ_txt2obj(kACMEIdentifierOID, 1));
  if (!value || !oid ||
      ASN1_OCTET_STRING_set(value.get(), reinterpret_cast<const unsigned char*>(der.data()),
                            static_cast<int>(der.size())) != 1)
    return false;
  // The 1 marks the extension critical.
  X509_EXTENSION* extension = X509_EXTENSION_create_by_OBJ(nullptr, oid.get(), 1, value.get());
  const bool added = extension != nullptr && X509_add_ext(certificate, extension, -1) == 1;
  // Freed in every case, added or not; freeing a null extension does nothing.
  X509_EXTENSION_free(extension);
  return added;
}

bool AddAlternativeName(X509* certificate, const std::string& name) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  // The certificate is both issuer and subject of the context, since it signs itself.
  X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension =
      X509V3_EXT_conf_nid(nullptr, &context, NID_subject_alt_name, ("DNS:" + name).c_str());
  const bool added = extension != nullptr && X509_add_ext(certificate, extension, -1) == 1;
  X509_EXTENSION_free(extension);
  return added;
}

template <typename Writer>
std::string ToPEM(Writer write) {
  std::unique_ptr<BIO, VBIOFree> memory(BIO_new(BIO_s_mem()));
  // A failed allocation or write yields an empty string, which the caller treats as failure.
  if (!memory || !write(memory.get()))
    return "";
  char* data = nullptr;
  const long length = BIO_get_mem_data(memory.get(), &data);
  return std::string(data, static_cast<std::size_t>(length));
}

}  // namespace

VResult<VChallengeCertificate> MakeALPNChallengeCertificate(std::string_view name,
                                                            std::string_view keyAuthorization) {
  ERR_clear_error();
  std::unique_ptr<EVP_PKEY, VKeyFree> key(EVP_EC_gen("P-256"));
  std::unique_ptr<X509, VCertificateFree> certificate(X509_new());
  if (!key || !certificate)
    return OpenSSLFailure("challenge certificate");
  X509* raw = certificate.get();
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1)
    return OpenSSLFailure("serial number");
  // Clearing the top bit keeps the 128-bit number below 2^127, so its DER INTEGER needs no leading
  // zero sign byte.
  serial[0] &= 0x7F;
  BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
  const bool serialSet =
      number != nullptr && BN_to_ASN1_INTEGER(number, X509_get_serialNumber(raw)) != nullptr;
  // BN_to_ASN1_INTEGER writes into the certificate's own serial field, so the BIGNUM is freed
  // whether or not it succeeded.
  BN_free(number);
  const std::string host(name);
  X509_NAME* subject = X509_get_subject_name(raw);
  // The && chain stops at the first failing step; signing comes last so that it covers every field
  // and extension set before it.
  const bool built =
      serialSet && X509_set_version(raw, 2) == 1 &&
      X509_gmtime_adj(X509_getm_notBefore(raw), -3600) != nullptr &&
      X509_gmtime_adj(X509_getm_notAfter(raw), kValiditySeconds) != nullptr &&
      X509_set_pubkey(raw, key.get()) == 1 &&
      X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(host.c_str()), -1, -1,
                                 0) == 1 &&
      X509_set_issuer_name(raw, subject) == 1 && AddAlternativeName(raw, host) &&
      AddACMEIdentifier(raw, keyAuthorization) && X509_sign(raw, key.get(), EVP_sha256()) > 0;
  if (!built)
    return OpenSSLFailure("challenge certificate");
  VChallengeCertificate made;
  made.certificatePEM = ToPEM([&](BIO* out) { return PEM_write_bio_X509(out, raw) == 1; });
  made.keyPEM = ToPEM([&](BIO* out) {
    return PEM_write_bio_PrivateKey(out, key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
  });
  // Either PEM text being empty means its write failed, and the pair is not returned half made.
  if (made.certificatePEM.empty() || made.keyPEM.empty())
    return OpenSSLFailure("challenge certificate");
  return made;
}
