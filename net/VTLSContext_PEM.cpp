// Certificates and keys from PEM texts: parsed, checked and put into a server context of
// their own, and described for the administrator.

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <climits>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "crypto/VOpenSSL.h"
#include "net/VTLSCertificateSet.h"
#include "net/VTLSContext_private.h"

// Several OpenSSL calls are macros that cast in C style where they are used.
#pragma GCC diagnostic ignored "-Wold-style-cast"

namespace {

struct VCertificateFree {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
using VCertificatePointer = std::unique_ptr<X509, VCertificateFree>;

struct VNamesFree {
  void operator()(GENERAL_NAMES* names) const { GENERAL_NAMES_free(names); }
};

std::unique_ptr<BIO, VBIOFree> MemoryReader(std::string_view text) {
  if (text.size() > INT_MAX) {
    return nullptr;
  }
  return std::unique_ptr<BIO, VBIOFree>(
      BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// Every certificate of the text, in order; empty when there is none. Text around and between
// the PEM blocks is skipped, as OpenSSL's reader does.
std::vector<VCertificatePointer> ReadCertificates(std::string_view text) {
  std::vector<VCertificatePointer> chain;
  std::unique_ptr<BIO, VBIOFree> reader = MemoryReader(text);
  while (reader) {
    VCertificatePointer next(PEM_read_bio_X509(reader.get(), nullptr, nullptr, nullptr));
    if (!next) {
      break;
    }
    chain.push_back(std::move(next));
  }
  // The end of the text is reported as "no start line": not an error of the caller's.
  ERR_clear_error();
  return chain;
}

std::time_t ToUnixTime(const ASN1_TIME* moment) {
  std::tm parts{};
  if (moment == nullptr || ASN1_TIME_to_tm(moment, &parts) != 1) {
    return 0;
  }
  return timegm(&parts);
}

std::string NameText(const X509_NAME* name) {
  std::unique_ptr<BIO, VBIOFree> out(BIO_new(BIO_s_mem()));
  if (!out || X509_NAME_print_ex(out.get(), name, 0, XN_FLAG_RFC2253) < 0) {
    return "";
  }
  char* data = nullptr;
  const long length = BIO_get_mem_data(out.get(), &data);
  return length > 0 ? std::string(data, static_cast<std::size_t>(length)) : std::string();
}

// The DNS names of the subjectAltName, or the subject's CN when it has none (as clients
// that predate the extension read it).
std::vector<std::string> DNSNames(X509* certificate) {
  std::vector<std::string> names;
  std::unique_ptr<GENERAL_NAMES, VNamesFree> alternatives(static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr)));
  if (alternatives) {
    for (int i = 0; i < sk_GENERAL_NAME_num(alternatives.get()); ++i) {
      const GENERAL_NAME* entry = sk_GENERAL_NAME_value(alternatives.get(), i);
      if (entry->type != GEN_DNS) {
        continue;
      }
      const ASN1_IA5STRING* text = entry->d.dNSName;
      names.push_back(VTLSCertificateSet::NormalName(
          std::string_view(reinterpret_cast<const char*>(ASN1_STRING_get0_data(text)),
                           static_cast<std::size_t>(ASN1_STRING_length(text)))));
    }
    return names;
  }
  const X509_NAME* subject = X509_get_subject_name(certificate);
  const int index = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
  if (index >= 0) {
    const ASN1_STRING* text = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index));
    names.push_back(VTLSCertificateSet::NormalName(
        std::string_view(reinterpret_cast<const char*>(ASN1_STRING_get0_data(text)),
                         static_cast<std::size_t>(ASN1_STRING_length(text)))));
  }
  return names;
}

// Lowercase hex of the SHA-256 digest of the SubjectPublicKeyInfo: what a TLSA record of
// type 3 1 1 publishes, and the same for every certificate renewed with the same key.
std::string PublicKeyDigest(X509* certificate) {
  unsigned char* der = nullptr;
  const int length = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(certificate), &der);
  if (length <= 0) {
    return "";
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestLength = 0;
  const bool made = EVP_Digest(der, static_cast<std::size_t>(length), digest, &digestLength,
                               EVP_sha256(), nullptr) == 1;
  OPENSSL_free(der);
  std::string text;
  for (unsigned int i = 0; made && i < digestLength; ++i) {
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02x", digest[i]);
    text += hex;
  }
  return text;
}

VCertificateInfo Describe(X509* certificate) {
  VCertificateInfo info;
  info.names = DNSNames(certificate);
  info.issuer = NameText(X509_get_issuer_name(certificate));
  info.notBefore = ToUnixTime(X509_get0_notBefore(certificate));
  info.notAfter = ToUnixTime(X509_get0_notAfter(certificate));
  info.spkiSHA256 = PublicKeyDigest(certificate);
  return info;
}

}  // namespace

VResult<VCertificateInfo> DescribeCertificatePEM(std::string_view chainPem) {
  std::vector<VCertificatePointer> chain = ReadCertificates(chainPem);
  if (chain.empty()) {
    return VStatus::Error("no PEM certificate found");
  }
  return Describe(chain.front().get());
}

VResult<VLoadedCertificate> LoadCertificatePEM(std::string_view chainPem, std::string_view keyPem,
                                               std::time_t now) {
  ERR_clear_error();
  std::vector<VCertificatePointer> chain = ReadCertificates(chainPem);
  if (chain.empty()) {
    return VStatus::Error("no PEM certificate found");
  }
  std::unique_ptr<BIO, VBIOFree> keyReader = MemoryReader(keyPem);
  std::unique_ptr<EVP_PKEY, VKeyFree> key(
      keyReader ? PEM_read_bio_PrivateKey(keyReader.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!key) {
    return VStatus::Error("no PEM private key found (" + OpenSSLErrorText("unreadable") + ")");
  }
  X509* leaf = chain.front().get();
  if (X509_check_private_key(leaf, key.get()) != 1) {
    ERR_clear_error();
    return VStatus::Error("the private key does not match the certificate");
  }
  VCertificateInfo info = Describe(leaf);
  if (info.notAfter <= now) {
    return VStatus::Error("the certificate has expired");
  }
  if (info.notBefore > now) {
    return VStatus::Error("the certificate is not valid yet");
  }
  VResult<VContextPointer> context = NewServerContext();
  if (!context.ok()) {
    return context.status();
  }
  SSL_CTX* raw = context.value().get();
  if (SSL_CTX_use_certificate(raw, leaf) != 1 || SSL_CTX_use_PrivateKey(raw, key.get()) != 1) {
    return OpenSSLFailure("certificate");
  }
  for (std::size_t i = 1; i < chain.size(); ++i) {
    // add0 takes the reference on success: released from our owner only then.
    if (SSL_CTX_add0_chain_cert(raw, chain[i].get()) != 1) {
      return OpenSSLFailure("certificate chain");
    }
    (void)chain[i].release();
  }
  return VLoadedCertificate{std::move(context.value()), std::move(info)};
}
