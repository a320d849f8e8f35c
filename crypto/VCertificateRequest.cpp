/*
 * Builds the DER certificate signing requests the client sends, and reads back what it needs from
 * PEM certificates and DER requests, all through OpenSSL. Each OpenSSL object is held by a
 * unique_ptr with one of the small deleter structs, so every early return frees it.
 * MakeCertificateRequest writes the names into a subjectAltName extension, and DNSNames turns such
 * an extension's GENERAL_NAMES back into strings for both readers. ReadCertificateInfo also
 * gathers validity times through AsTime, a SHA-256 of the public key, and the renewal identifier
 * that RenewalID builds with Base64URLEncode.
 */
#include "crypto/VCertificateRequest.h"

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

#include "crypto/VJWS.h"
#include "crypto/VKeyPair.h"
#include "crypto/VOpenSSL.h"

// Several OpenSSL calls are macros that cast in C style where they are used.
#pragma GCC diagnostic ignored "-Wold-style-cast"

namespace {

// Deleters for the unique_ptrs below; each calls the matching OpenSSL free function.
struct VRequestFree {
  void operator()(X509_REQ* request) const { X509_REQ_free(request); }
};
struct VCertificateFree {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
struct VNamesFree {
  void operator()(GENERAL_NAMES* names) const { GENERAL_NAMES_free(names); }
};
struct VKeyIDFree {
  void operator()(AUTHORITY_KEYID* id) const { AUTHORITY_KEYID_free(id); }
};
// Frees the stack together with every extension in it, so an extension pushed onto the stack is
// released with the stack.
struct VExtensionsFree {
  void operator()(STACK_OF(X509_EXTENSION) * extensions) const {
    sk_X509_EXTENSION_pop_free(extensions, X509_EXTENSION_free);
  }
};

// Copies by the stored length rather than up to a NUL, so bytes after an embedded zero are kept.
std::string AsText(const ASN1_STRING* text) {
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(text)),
                     static_cast<std::size_t>(ASN1_STRING_length(text)));
}

// Keeps only the DNS entries, in the order they appear; a null list, as when a certificate has no
// subjectAltName, gives an empty vector.
std::vector<std::string> DNSNames(const GENERAL_NAMES* names) {
  std::vector<std::string> found;
  for (int i = 0; names != nullptr && i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
    if (name->type == GEN_DNS)
      found.push_back(AsText(name->d.dNSName));
  }
  return found;
}

// Gives 0 when the time cannot be converted; timegm reads the broken-down time as UTC, so the
// result does not depend on the local time zone.
std::time_t AsTime(const ASN1_TIME* when) {
  struct tm parts {};
  if (ASN1_TIME_to_tm(when, &parts) != 1)
    return 0;
  return timegm(&parts);
}

// RFC 9773 section 4.1: the key identifier of the issuer's key and the serial number's
// bytes (the DER INTEGER's contents, sign byte included), each base64url, joined by ".".
std::string RenewalID(X509* certificate) {
  std::unique_ptr<AUTHORITY_KEYID, VKeyIDFree> keyID(static_cast<AUTHORITY_KEYID*>(
      X509_get_ext_d2i(certificate, NID_authority_key_identifier, nullptr, nullptr)));
  // Without an authority key identifier there is no renewal identifier, and the empty string tells
  // the caller so.
  if (!keyID || keyID->keyid == nullptr)
    return "";
  unsigned char* der = nullptr;
  const int length = i2d_ASN1_INTEGER(X509_get0_serialNumber(certificate), &der);
  // Fewer than three bytes cannot hold a tag, a length and any content.
  if (length < 3) {
    OPENSSL_free(der);
    return "";
  }
  // Tag and length first; serial numbers are at most 20 bytes, so the length is one byte.
  const std::string serial(reinterpret_cast<const char*>(der) + 2,
                           static_cast<std::size_t>(length - 2));
  OPENSSL_free(der);
  return Base64URLEncode(AsText(keyID->keyid)) + "." + Base64URLEncode(serial);
}

}  // namespace

VResult<std::string> MakeCertificateRequest(const VKeyPair& key,
                                            const std::vector<std::string>& names) {
  // An empty list is refused before anything is allocated, since the CN is taken from
  // names.front().
  if (names.empty())
    return VStatus::Error("a certificate request needs a name");
  // Clears stale errors so that OpenSSLFailure reports only what the calls below queue.
  ERR_clear_error();
  std::unique_ptr<X509_REQ, VRequestFree> request(X509_REQ_new());
  if (!request)
    return OpenSSLFailure("certificate request");
  X509_REQ* raw = request.get();
  X509_NAME* subject = X509_REQ_get_subject_name(raw);
  std::string alternatives;
  for (const std::string& name : names)
    alternatives += (alternatives.empty() ? "DNS:" : ",DNS:") + name;
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, nullptr, nullptr, raw, nullptr, 0);
  std::unique_ptr<STACK_OF(X509_EXTENSION), VExtensionsFree> extensions(
      sk_X509_EXTENSION_new_null());
  X509_EXTENSION* alternative =
      X509V3_EXT_conf_nid(nullptr, &context, NID_subject_alt_name, alternatives.c_str());
  // Once pushed, the extension belongs to the stack; on any failure it is freed here, and freeing
  // a null extension does nothing.
  if (alternative == nullptr || !extensions ||
      sk_X509_EXTENSION_push(extensions.get(), alternative) == 0) {
    X509_EXTENSION_free(alternative);
    return OpenSSLFailure("certificate request names");
  }
  // A CN longer than 64 characters is not allowed; the names are in the extension anyway.
  const bool named =
      names.front().size() > 64 ||
      X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(names.front().c_str()), -1,
                                 -1, 0) == 1;
  // Version 0 is the only PKCS#10 version; signing comes last so that the signature covers the
  // key, name and extensions set before it.
  if (!named || X509_REQ_set_version(raw, 0) != 1 || X509_REQ_set_pubkey(raw, key.get()) != 1 ||
      X509_REQ_add_extensions(raw, extensions.get()) != 1 ||
      X509_REQ_sign(raw, key.get(), EVP_sha256()) <= 0)
    return OpenSSLFailure("certificate request");
  unsigned char* der = nullptr;
  // i2d allocates der when it is null; the bytes are copied into the returned string and the
  // buffer freed.
  const int length = i2d_X509_REQ(raw, &der);
  if (length <= 0)
    return OpenSSLFailure("certificate request");
  std::string bytes(reinterpret_cast<const char*>(der), static_cast<std::size_t>(length));
  OPENSSL_free(der);
  return bytes;
}

VResult<VIssuedCertificate> ReadCertificateInfo(std::string_view chainPEM) {
  ERR_clear_error();
  std::unique_ptr<BIO, VBIOFree> memory(
      BIO_new_mem_buf(chainPEM.data(), static_cast<int>(chainPEM.size())));
  // Only the first PEM block is read, so later certificates of the chain are ignored; a failed
  // buffer or parse gives an error.
  std::unique_ptr<X509, VCertificateFree> certificate(
      memory ? PEM_read_bio_X509(memory.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!certificate)
    return OpenSSLFailure("certificate");
  X509* raw = certificate.get();
  VIssuedCertificate info;
  // A time that cannot be converted leaves 0 in the field.
  info.notBefore = AsTime(X509_get0_notBefore(raw));
  info.notAfter = AsTime(X509_get0_notAfter(raw));
  std::unique_ptr<GENERAL_NAMES, VNamesFree> names(
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(raw, NID_subject_alt_name, nullptr, nullptr)));
  info.names = DNSNames(names.get());
  unsigned char* der = nullptr;
  // The digest covers the DER SubjectPublicKeyInfo; if encoding or hashing fails, publicKeySHA256
  // stays empty and the call still succeeds.
  const int length = i2d_PUBKEY(X509_get0_pubkey(raw), &der);
  if (length > 0) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(der, static_cast<std::size_t>(length), digest, &size, EVP_sha256(), nullptr) ==
        1) {
      // Each byte becomes two lower-case hex digits, high nibble first, so 32 digest bytes give 64
      // characters.
      static constexpr char kHex[] = "0123456789abcdef";
      for (unsigned int i = 0; i < size; ++i) {
        info.publicKeySHA256 += kHex[digest[i] >> 4];
        info.publicKeySHA256 += kHex[digest[i] & 0x0F];
      }
    }
  }
  OPENSSL_free(der);
  info.renewalID = RenewalID(raw);
  // Drops errors that absent extensions may leave queued, since they are not failures here.
  ERR_clear_error();
  return info;
}

VResult<std::vector<std::string>> ReadCertificateRequestNames(std::string_view der) {
  ERR_clear_error();
  const unsigned char* next = reinterpret_cast<const unsigned char*>(der.data());
  std::unique_ptr<X509_REQ, VRequestFree> request(
      d2i_X509_REQ(nullptr, &next, static_cast<long>(der.size())));
  if (!request)
    return OpenSSLFailure("certificate request");
  std::unique_ptr<STACK_OF(X509_EXTENSION), VExtensionsFree> extensions(
      X509_REQ_get_extensions(request.get()));
  std::vector<std::string> names;
  for (int i = 0; extensions && i < sk_X509_EXTENSION_num(extensions.get()); ++i) {
    X509_EXTENSION* extension = sk_X509_EXTENSION_value(extensions.get(), i);
    if (OBJ_obj2nid(X509_EXTENSION_get_object(extension)) != NID_subject_alt_name)
      continue;
    std::unique_ptr<GENERAL_NAMES, VNamesFree> found(
        static_cast<GENERAL_NAMES*>(X509V3_EXT_d2i(extension)));
    // If several subjectAltName extensions appear, the names of the last one replace the earlier
    // ones.
    names = DNSNames(found.get());
  }
  // The signature is checked against the key inside the request, so a changed name or key makes
  // the whole call fail even though the names were already read.
  if (X509_REQ_verify(request.get(), X509_REQ_get0_pubkey(request.get())) != 1)
    return OpenSSLFailure("certificate request signature");
  return names;
}
