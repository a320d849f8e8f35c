/*
 * Wraps one OpenSSL EVP_PKEY as a DKIM key of either algorithm. A key comes from generation, from
 * PEM or from a record's "k=" and "p=" values. The factories are the only way to make one, and
 * each checks the key type before building the object. The algorithm chosen there then steers
 * every later call between the RSA and Ed25519 paths. Each path clears OpenSSL's error queue
 * first, so a failure reports only errors raised by its own calls.
 */
#include "mailauth/VDKIMKey.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "crypto/VDigest.h"
#include "crypto/VOpenSSL.h"

// Several OpenSSL calls are macros that cast in C style where they are used.
#pragma GCC diagnostic ignored "-Wold-style-cast"

namespace {

constexpr std::size_t kEd25519KeySize = 32;
constexpr std::size_t kEd25519SignatureSize = 64;

const unsigned char* Bytes(std::string_view text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

}  // namespace

// Owns the EVP_PKEY and frees it once in its destructor; copying is deleted so two owners can
// never free the same key.
struct VDKIMKey::Key {
  EVP_PKEY* key = nullptr;
  explicit Key(EVP_PKEY* owned) : key(owned) {}
  ~Key() { EVP_PKEY_free(key); }
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
};

VDKIMKey::VDKIMKey(std::unique_ptr<Key> key, VDKIMAlgorithm algorithm, bool hasPrivate)
    : key_(std::move(key)), algorithm_(algorithm), private_(hasPrivate) {}

VDKIMKey::~VDKIMKey() = default;

VResult<std::shared_ptr<const VDKIMKey>> VDKIMKey::Generate(VDKIMAlgorithm algorithm, int rsaBits) {
  ERR_clear_error();
  // rsaBits applies only to RSA; Ed25519 keys have a fixed size, and the argument is ignored for
  // them.
  EVP_PKEY* made = algorithm == VDKIMAlgorithm::kRSA
                       ? EVP_RSA_gen(static_cast<unsigned int>(rsaBits))
                       : EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  if (made == nullptr)
    return OpenSSLFailure("key generation");
  return std::shared_ptr<const VDKIMKey>(
      new VDKIMKey(std::make_unique<Key>(made), algorithm, true));
}

VResult<std::shared_ptr<const VDKIMKey>> VDKIMKey::FromPrivatePEM(std::string_view pem) {
  ERR_clear_error();
  std::unique_ptr<BIO, VBIOFree> memory(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  EVP_PKEY* read =
      memory ? PEM_read_bio_PrivateKey(memory.get(), nullptr, nullptr, nullptr) : nullptr;
  if (read == nullptr)
    return OpenSSLFailure("reading the key");
  // The key is owned before its type is checked, so the error return below still frees it.
  auto key = std::make_unique<Key>(read);
  const int type = EVP_PKEY_get_base_id(read);
  if (type != EVP_PKEY_RSA && type != EVP_PKEY_ED25519)
    return VStatus::Error("not an RSA or Ed25519 key");
  const VDKIMAlgorithm algorithm =
      type == EVP_PKEY_RSA ? VDKIMAlgorithm::kRSA : VDKIMAlgorithm::kEd25519;
  return std::shared_ptr<const VDKIMKey>(new VDKIMKey(std::move(key), algorithm, true));
}

VResult<std::shared_ptr<const VDKIMKey>> VDKIMKey::FromPublicRecord(std::string_view keyType,
                                                                    std::string_view publicKey) {
  const std::optional<std::string> bytes = Base64Decode(publicKey);
  if (!bytes || bytes->empty())
    return VStatus::Error("the public key is not base64");
  ERR_clear_error();
  EVP_PKEY* read = nullptr;
  VDKIMAlgorithm algorithm = VDKIMAlgorithm::kRSA;
  // An empty "k=" is read as RSA, the record's default key type.
  if (keyType.empty() || keyType == "rsa") {
    const unsigned char* next = Bytes(*bytes);
    // d2i_PUBKEY reads a DER SubjectPublicKeyInfo, which can hold any key type; hence the RSA
    // check right after it.
    read = d2i_PUBKEY(nullptr, &next, static_cast<long>(bytes->size()));
    if (read != nullptr && EVP_PKEY_get_base_id(read) != EVP_PKEY_RSA) {
      // This key is not yet wrapped in a Key, so it is freed here by hand.
      EVP_PKEY_free(read);
      return VStatus::Error("the public key is not an RSA key");
    }
  } else if (keyType == "ed25519") {
    algorithm = VDKIMAlgorithm::kEd25519;
    // Ed25519 keys are published raw, not as DER, so only the length can be checked before OpenSSL
    // builds the key.
    if (bytes->size() != kEd25519KeySize)
      return VStatus::Error("an Ed25519 public key has 32 bytes");
    read = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, Bytes(*bytes), bytes->size());
  } else {
    return VStatus::Error("unknown key type");
  }
  if (read == nullptr)
    return OpenSSLFailure("reading the public key");
  return std::shared_ptr<const VDKIMKey>(
      new VDKIMKey(std::make_unique<Key>(read), algorithm, false));
}

std::string_view VDKIMKey::signatureAlgorithm() const {
  return algorithm_ == VDKIMAlgorithm::kRSA ? "rsa-sha256" : "ed25519-sha256";
}

std::string_view VDKIMKey::keyType() const {
  return algorithm_ == VDKIMAlgorithm::kRSA ? "rsa" : "ed25519";
}

std::size_t VDKIMKey::signatureSize() const {
  if (algorithm_ == VDKIMAlgorithm::kEd25519)
    return kEd25519SignatureSize;
  // For RSA this is the modulus in bytes: a 2048-bit key gives 256.
  return static_cast<std::size_t>(EVP_PKEY_get_size(key_->key));
}

VResult<std::string> VDKIMKey::privatePEM() const {
  if (!private_)
    return VStatus::Error("no private key");
  ERR_clear_error();
  std::unique_ptr<BIO, VBIOFree> memory(BIO_new(BIO_s_mem()));
  if (!memory ||
      PEM_write_bio_PrivateKey(memory.get(), key_->key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return OpenSSLFailure("PEM encoding");
  // data points into the memory BIO and is copied into the string before the BIO is freed on
  // return.
  char* data = nullptr;
  const long length = BIO_get_mem_data(memory.get(), &data);
  return std::string(data, static_cast<std::size_t>(length));
}

VResult<std::string> VDKIMKey::publicRecordValue() const {
  ERR_clear_error();
  if (algorithm_ == VDKIMAlgorithm::kEd25519) {
    // The raw key is written into a 32-byte buffer and cut to the length OpenSSL reports. Its
    // base64 is 44 characters.
    std::string raw(kEd25519KeySize, '\0');
    std::size_t length = raw.size();
    if (EVP_PKEY_get_raw_public_key(key_->key, reinterpret_cast<unsigned char*>(raw.data()),
                                    &length) != 1)
      return OpenSSLFailure("public key");
    raw.resize(length);
    return Base64Encode(raw);
  }
  unsigned char* der = nullptr;
  // Passed a null pointer, i2d_PUBKEY allocates the DER buffer itself, so it is released with
  // OPENSSL_free after copying.
  const int length = i2d_PUBKEY(key_->key, &der);
  if (length <= 0)
    return OpenSSLFailure("public key");
  std::string bytes(reinterpret_cast<const char*>(der), static_cast<std::size_t>(length));
  OPENSSL_free(der);
  return Base64Encode(bytes);
}

VResult<std::string> VDKIMKey::publicRecord() const {
  VResult<std::string> value = publicRecordValue();
  if (!value.ok())
    return value.status();
  return "v=DKIM1; k=" + std::string(keyType()) + "; p=" + value.value();
}

VResult<std::string> VDKIMKey::signDigest(std::string_view sha256Digest) const {
  if (!private_)
    return VStatus::Error("no private key");
  ERR_clear_error();
  std::unique_ptr<EVP_MD_CTX, VDigestContextFree> context(EVP_MD_CTX_new());
  // The buffer is sized to the largest signature and cut to the written length afterwards.
  std::string signature(signatureSize(), '\0');
  std::size_t length = signature.size();
  bool signedOK = false;
  if (algorithm_ == VDKIMAlgorithm::kEd25519) {
    // RFC 8463: Ed25519 signs the SHA-256 digest of the data (PureEdDSA, no digest of its own).
    signedOK = context &&
               EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key_->key) == 1 &&
               EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()),
                              &length, Bytes(sha256Digest), sha256Digest.size()) == 1;
  } else {
    // EVP_PKEY_sign with SHA-256 set as the signature digest wraps the given 32 bytes in a
    // DigestInfo before PKCS#1 v1.5 padding. The data is therefore never hashed a second time.
    std::unique_ptr<EVP_PKEY_CTX, VKeyContextFree> sign(EVP_PKEY_CTX_new(key_->key, nullptr));
    signedOK = sign && EVP_PKEY_sign_init(sign.get()) == 1 &&
               EVP_PKEY_CTX_set_rsa_padding(sign.get(), RSA_PKCS1_PADDING) == 1 &&
               EVP_PKEY_CTX_set_signature_md(sign.get(), EVP_sha256()) == 1 &&
               EVP_PKEY_sign(sign.get(), reinterpret_cast<unsigned char*>(signature.data()),
                             &length, Bytes(sha256Digest), sha256Digest.size()) == 1;
  }
  if (!signedOK)
    return OpenSSLFailure("signing");
  signature.resize(length);
  return signature;
}

bool VDKIMKey::verifyDigest(std::string_view sha256Digest, std::string_view signature) const {
  ERR_clear_error();
  bool valid = false;
  if (algorithm_ == VDKIMAlgorithm::kEd25519) {
    std::unique_ptr<EVP_MD_CTX, VDigestContextFree> context(EVP_MD_CTX_new());
    valid = context &&
            EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key_->key) == 1 &&
            EVP_DigestVerify(context.get(), Bytes(signature), signature.size(), Bytes(sha256Digest),
                             sha256Digest.size()) == 1;
  } else {
    std::unique_ptr<EVP_PKEY_CTX, VKeyContextFree> verify(EVP_PKEY_CTX_new(key_->key, nullptr));
    valid = verify && EVP_PKEY_verify_init(verify.get()) == 1 &&
            EVP_PKEY_CTX_set_rsa_padding(verify.get(), RSA_PKCS1_PADDING) == 1 &&
            EVP_PKEY_CTX_set_signature_md(verify.get(), EVP_sha256()) == 1 &&
            EVP_PKEY_verify(verify.get(), Bytes(signature), signature.size(), Bytes(sha256Digest),
                            sha256Digest.size()) == 1;
  }
  // A signature that does not verify leaves OpenSSL errors queued; clearing them keeps the plain
  // false answer from polluting later calls.
  ERR_clear_error();
  return valid;
}
