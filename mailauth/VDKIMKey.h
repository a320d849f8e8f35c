#pragma once
// VDKIMKey: one DKIM key (RFC 6376 rsa-sha256, RFC 8463 ed25519-sha256) over OpenSSL 3's
// EVP interface: made new, read from and written to PEM, its public half as the "p=" value of
// the DNS record, and signing and verifying the SHA-256 digest of the canonical header data.
// Immutable once made, so one key is shared by every session signing with it.

#include <memory>
#include <string>
#include <string_view>

#include "core/VStatus.h"

enum class VDKIMAlgorithm { kRSA, kEd25519 };

class VDKIMKey {
 public:
  static constexpr int kDefaultRSABits = 2048;

  ~VDKIMKey();
  VDKIMKey(const VDKIMKey&) = delete;
  VDKIMKey& operator=(const VDKIMKey&) = delete;

  // A new private key (RSA with `rsaBits` bits, or Ed25519).
  static VResult<std::shared_ptr<const VDKIMKey>> Generate(VDKIMAlgorithm algorithm,
                                                           int rsaBits = kDefaultRSABits);
  // A private key from its PEM text (PKCS#8 or the traditional RSA form).
  static VResult<std::shared_ptr<const VDKIMKey>> FromPrivatePEM(std::string_view pem);
  // A public key from the "k=" and "p=" values of a DKIM record.
  static VResult<std::shared_ptr<const VDKIMKey>> FromPublicRecord(std::string_view keyType,
                                                                   std::string_view publicKey);

  VDKIMAlgorithm algorithm() const { return algorithm_; }
  // "rsa-sha256" or "ed25519-sha256" (the "a=" tag).
  std::string_view signatureAlgorithm() const;
  // "rsa" or "ed25519" (the "k=" tag of the record).
  std::string_view keyType() const;
  bool hasPrivateKey() const { return private_; }
  // The bytes of every signature this key makes (the RSA modulus size, or 64).
  std::size_t signatureSize() const;
  // The private key in PKCS#8 PEM.
  VResult<std::string> privatePEM() const;
  // The "p=" value: base64 of the DER SubjectPublicKeyInfo for RSA, of the raw 32-byte key
  // for Ed25519 (RFC 8463 3).
  VResult<std::string> publicRecordValue() const;
  // The TXT record text: "v=DKIM1; k=...; p=...".
  VResult<std::string> publicRecord() const;

  // Signs the SHA-256 digest of the canonical data: RSASSA-PKCS1-v1_5 for RSA, PureEdDSA
  // over the 32 digest bytes for Ed25519.
  VResult<std::string> signDigest(std::string_view sha256Digest) const;
  bool verifyDigest(std::string_view sha256Digest, std::string_view signature) const;

 private:
  struct Key;
  VDKIMKey(std::unique_ptr<Key> key, VDKIMAlgorithm algorithm, bool hasPrivate);

  std::unique_ptr<Key> key_;
  VDKIMAlgorithm algorithm_;
  bool private_;
};
