#include "crypto/VKeyPair.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstdio>
#include <memory>

#include "crypto/VDigest.h"
#include "crypto/VJWS.h"
#include "crypto/VOpenSSL.h"

namespace {

constexpr std::size_t kP256CoordinateSize = 32;
constexpr unsigned kRSABits = 2048;

struct VBignumFree {
  void operator()(BIGNUM* number) const { BN_free(number); }
};
struct VECDSASignatureFree {
  void operator()(ECDSA_SIG* signature) const { ECDSA_SIG_free(signature); }
};
using VBignum = std::unique_ptr<BIGNUM, VBignumFree>;

// A big number parameter of the key, big-endian; left-padded with zeros to `width` bytes when
// a width is given (EC coordinates), minimal otherwise (RSA's n and e).
std::string KeyNumber(const EVP_PKEY* key, const char* name, std::size_t width) {
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &raw) != 1)
    return "";
  VBignum number(raw);
  const int size = BN_num_bytes(number.get());
  std::string bytes(width != 0 ? width : static_cast<std::size_t>(size), '\0');
  unsigned char* out = reinterpret_cast<unsigned char*>(bytes.data());
  if (BN_bn2binpad(number.get(), out, static_cast<int>(bytes.size())) < 0)
    return "";
  return bytes;
}

// OpenSSL's ECDSA signature is DER (SEQUENCE of two INTEGERs); JWS wants the two numbers
// side by side, each padded to the curve's size (RFC 7518 section 3.4).
VResult<std::string> DERToRawECDSA(const std::string& der) {
  const unsigned char* next = reinterpret_cast<const unsigned char*>(der.data());
  std::unique_ptr<ECDSA_SIG, VECDSASignatureFree> signature(
      d2i_ECDSA_SIG(nullptr, &next, static_cast<long>(der.size())));
  if (!signature)
    return OpenSSLFailure("ECDSA signature");
  const BIGNUM* r = nullptr;
  const BIGNUM* s = nullptr;
  ECDSA_SIG_get0(signature.get(), &r, &s);
  std::string raw(2 * kP256CoordinateSize, '\0');
  unsigned char* out = reinterpret_cast<unsigned char*>(raw.data());
  if (BN_bn2binpad(r, out, kP256CoordinateSize) < 0 ||
      BN_bn2binpad(s, out + kP256CoordinateSize, kP256CoordinateSize) < 0)
    return VStatus::Error("ECDSA signature: a number is too long");
  return raw;
}

}  // namespace

VResult<std::shared_ptr<const VKeyPair>> VKeyPair::Generate(VKeyType type) {
  ERR_clear_error();
  EVP_PKEY* key = type == VKeyType::kECDSAP256 ? EVP_EC_gen("P-256") : EVP_RSA_gen(kRSABits);
  if (key == nullptr)
    return OpenSSLFailure("key generation");
  return std::shared_ptr<const VKeyPair>(new VKeyPair(key, type));
}

VResult<std::shared_ptr<const VKeyPair>> VKeyPair::FromPEM(std::string_view pem) {
  ERR_clear_error();
  std::unique_ptr<BIO, VBIOFree> memory(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!memory)
    return OpenSSLFailure("key");
  EVP_PKEY* key = PEM_read_bio_PrivateKey(memory.get(), nullptr, nullptr, nullptr);
  if (key == nullptr)
    return OpenSSLFailure("private key");
  std::unique_ptr<EVP_PKEY, VKeyFree> owner(key);
  if (EVP_PKEY_is_a(key, "RSA") == 1) {
    if (EVP_PKEY_get_bits(key) < static_cast<int>(kRSABits))
      return VStatus::Error("private key: RSA keys need at least 2048 bits");
    return std::shared_ptr<const VKeyPair>(new VKeyPair(owner.release(), VKeyType::kRSA2048));
  }
  char curve[32] = {};
  if (EVP_PKEY_is_a(key, "EC") == 1 &&
      EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, curve, sizeof curve,
                                     nullptr) == 1 &&
      std::string_view(curve) == "prime256v1")
    return std::shared_ptr<const VKeyPair>(new VKeyPair(owner.release(), VKeyType::kECDSAP256));
  return VStatus::Error("private key: neither RSA nor ECDSA P-256");
}

VKeyPair::~VKeyPair() {
  EVP_PKEY_free(key_);
}

const char* VKeyPair::algorithm() const {
  return type_ == VKeyType::kECDSAP256 ? "ES256" : "RS256";
}

std::string VKeyPair::privateKeyPEM() const {
  std::unique_ptr<BIO, VBIOFree> memory(BIO_new(BIO_s_mem()));
  if (!memory ||
      PEM_write_bio_PrivateKey(memory.get(), key_, nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return "";
  char* data = nullptr;
  const long length = BIO_get_mem_data(memory.get(), &data);
  return std::string(data, static_cast<std::size_t>(length));
}

std::string VKeyPair::publicJWK() const {
  // RFC 7638 section 3.2: the required members only, in lexicographic order, no blanks.
  if (type_ == VKeyType::kECDSAP256) {
    return R"({"crv":"P-256","kty":"EC","x":")" +
           Base64URLEncode(KeyNumber(key_, OSSL_PKEY_PARAM_EC_PUB_X, kP256CoordinateSize)) +
           R"(","y":")" +
           Base64URLEncode(KeyNumber(key_, OSSL_PKEY_PARAM_EC_PUB_Y, kP256CoordinateSize)) +
           R"("})";
  }
  return R"({"e":")" + Base64URLEncode(KeyNumber(key_, OSSL_PKEY_PARAM_RSA_E, 0)) +
         R"(","kty":"RSA","n":")" + Base64URLEncode(KeyNumber(key_, OSSL_PKEY_PARAM_RSA_N, 0)) +
         R"("})";
}

std::string VKeyPair::thumbprint() const {
  return JWKThumbprint(publicJWK());
}

VResult<std::string> VKeyPair::sign(std::string_view signingInput) const {
  ERR_clear_error();
  std::unique_ptr<EVP_MD_CTX, VDigestContextFree> context(EVP_MD_CTX_new());
  std::size_t length = 0;
  const unsigned char* input = reinterpret_cast<const unsigned char*>(signingInput.data());
  if (!context || EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, key_) != 1 ||
      EVP_DigestSign(context.get(), nullptr, &length, input, signingInput.size()) != 1)
    return OpenSSLFailure("signature");
  std::string signature(length, '\0');
  if (EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                     input, signingInput.size()) != 1)
    return OpenSSLFailure("signature");
  signature.resize(length);
  if (type_ == VKeyType::kECDSAP256)
    return DERToRawECDSA(signature);
  return signature;
}

std::string VKeyPair::publicKeySHA256() const {
  unsigned char* der = nullptr;
  const int length = i2d_PUBKEY(key_, &der);
  if (length <= 0)
    return "";
  const std::string digest = VSHA256::Of(
      std::string_view(reinterpret_cast<const char*>(der), static_cast<std::size_t>(length)));
  OPENSSL_free(der);
  std::string hex;
  for (const char c : digest) {
    char pair[3];
    std::snprintf(pair, sizeof pair, "%02x", static_cast<unsigned char>(c));
    hex += pair;
  }
  return hex;
}
