#pragma once
// For tests that play a certificate authority: a certificate for a request's key and names,
// issued by a throwaway CA, with an authority key identifier (so it has an ARI renewal ID).
// Header-only; tests only.

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <string>
#include <string_view>

// The PEM chain (certificate, then the CA's) for the DER request `requestDER`, valid from
// `notBefore` for `lifetime` seconds; empty when the request cannot be read.
inline std::string IssueCertificateForRequest(std::string_view requestDER, long notBefore,
                                              long lifetime) {
  const unsigned char* next = reinterpret_cast<const unsigned char*>(requestDER.data());
  X509_REQ* request = d2i_X509_REQ(nullptr, &next, static_cast<long>(requestDER.size()));
  if (request == nullptr)
    return "";
  EVP_PKEY* caKey = EVP_EC_gen("P-256");
  X509* ca = X509_new();
  X509* leaf = X509_new();
  X509_NAME* caName = X509_get_subject_name(ca);
  X509_NAME_add_entry_by_txt(caName, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("Test CA"), -1, -1, 0);
  for (X509* certificate : {ca, leaf}) {
    X509_set_version(certificate, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), certificate == ca ? 1 : 0x2345);
    ASN1_TIME_set(X509_getm_notBefore(certificate), notBefore);
    ASN1_TIME_set(X509_getm_notAfter(certificate), notBefore + lifetime);
    X509_set_issuer_name(certificate, caName);
  }
  X509_set_pubkey(ca, caKey);
  X509_set_pubkey(leaf, X509_REQ_get0_pubkey(request));
  X509V3_CTX context;
  X509V3_set_ctx(&context, ca, ca, nullptr, nullptr, 0);
  X509_EXTENSION* subjectID =
      X509V3_EXT_conf_nid(nullptr, &context, NID_subject_key_identifier, "hash");
  X509_add_ext(ca, subjectID, -1);
  X509_EXTENSION_free(subjectID);
  X509V3_set_ctx(&context, ca, leaf, nullptr, nullptr, 0);
  X509_EXTENSION* authorityID =
      X509V3_EXT_conf_nid(nullptr, &context, NID_authority_key_identifier, "keyid:always");
  X509_add_ext(leaf, authorityID, -1);
  X509_EXTENSION_free(authorityID);
  STACK_OF(X509_EXTENSION)* extensions = X509_REQ_get_extensions(request);
  for (int i = 0; extensions != nullptr && i < sk_X509_EXTENSION_num(extensions); ++i)
    X509_add_ext(leaf, sk_X509_EXTENSION_value(extensions, i), -1);
  sk_X509_EXTENSION_pop_free(extensions, X509_EXTENSION_free);
  X509_sign(ca, caKey, EVP_sha256());
  X509_sign(leaf, caKey, EVP_sha256());
  BIO* memory = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(memory, leaf);
  PEM_write_bio_X509(memory, ca);
  char* data = nullptr;
  const long length = BIO_get_mem_data(memory, &data);
  std::string pem(data, static_cast<std::size_t>(length));
  BIO_free(memory);
  X509_free(leaf);
  X509_free(ca);
  EVP_PKEY_free(caKey);
  X509_REQ_free(request);
  return pem;
}
