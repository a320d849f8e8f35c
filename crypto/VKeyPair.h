#pragma once
// VKeyPair: a private key of the ACME client (the account key, a certificate's key) and what
// is done with it: its PEM form, its public JWK (RFC 7517/7518) and JWK thumbprint (RFC 7638),
// and JWS signatures (ES256 as r||s, RS256). The OpenSSL key stays inside crypto/. Immutable
// after creation: any thread may use it.

#include <memory>
#include <string>
#include <string_view>

#include "core/VStatus.h"

struct evp_pkey_st;

enum class VKeyType { kECDSAP256, kRSA2048 };

class VKeyPair {
 public:
  // A new key of `type`.
  static VResult<std::shared_ptr<const VKeyPair>> Generate(VKeyType type);
  // A private key (PKCS#8 or traditional PEM) of either type; an error for anything else.
  static VResult<std::shared_ptr<const VKeyPair>> FromPEM(std::string_view pem);
  ~VKeyPair();
  VKeyPair(const VKeyPair&) = delete;
  VKeyPair& operator=(const VKeyPair&) = delete;

  VKeyType type() const { return type_; }
  // The JWS "alg" of signatures made with it: "ES256" or "RS256".
  const char* algorithm() const;
  std::string privateKeyPEM() const;
  // The public JWK with exactly its required members in RFC 7638's order and no blanks, so
  // it is also the input of the thumbprint.
  std::string publicJWK() const;
  // base64url(SHA-256(publicJWK())).
  std::string thumbprint() const;
  // The JWS signature of `signingInput`: r||s (32 bytes each) for ES256, PKCS#1 v1.5 for
  // RS256.
  VResult<std::string> sign(std::string_view signingInput) const;
  // SHA-256 of the DER SubjectPublicKeyInfo, in lower-case hex: the data of a DANE "3 1 1"
  // TLSA record.
  std::string publicKeySHA256() const;

  // The OpenSSL key, for the other files of crypto/ only.
  evp_pkey_st* get() const { return key_; }

 private:
  VKeyPair(evp_pkey_st* key, VKeyType type) : key_(key), type_(type) {}
  evp_pkey_st* key_;  // owned
  VKeyType type_;
};
