/*
 * Wraps OpenSSL's digest, MAC, comparison and base64 calls behind plain std::string interfaces.
 * VSHA256 keeps an EVP_MD_CTX inside a private Context so the header needs no OpenSSL types;
 * update may be called any number of times before a single finish. HMACSHA256 uses the one-shot
 * HMAC call, while HMACOf fetches OpenSSL's EVP_MAC HMAC and names its digest through DigestName.
 * The base64 pair sizes buffers from the input length and trims them to what OpenSSL reports.
 */
#include "crypto/VDigest.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/params.h>

#include <stdexcept>

// EVP_MD_CTX_free accepts null, so the destructor also runs when EVP_MD_CTX_new failed.
struct VSHA256::Context {
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  ~Context() { EVP_MD_CTX_free(context); }
};

// Failure throws, as a constructor has no status to return.
VSHA256::VSHA256() : context_(std::make_unique<Context>()) {
  if (context_->context == nullptr ||
      EVP_DigestInit_ex(context_->context, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 is not available");
  }
}

VSHA256::~VSHA256() = default;

void VSHA256::update(std::string_view bytes) {
  // Empty input is skipped; hashing nothing would leave the state unchanged anyway.
  if (!bytes.empty()) {
    EVP_DigestUpdate(context_->context, bytes.data(), bytes.size());
  }
}

std::string VSHA256::finish() {
  // The buffer starts at 32 bytes and is cut to the length OpenSSL reports.
  std::string digest(kDigestSize, '\0');
  unsigned int length = 0;
  EVP_DigestFinal_ex(context_->context, reinterpret_cast<unsigned char*>(digest.data()), &length);
  digest.resize(length);
  return digest;
}

// A fresh object per call, so no state carries over between texts.
std::string VSHA256::Of(std::string_view bytes) {
  VSHA256 digest;
  digest.update(bytes);
  return digest.finish();
}

std::string HMACSHA256(std::string_view key, std::string_view bytes) {
  // EVP_MAX_MD_SIZE fits any digest; the string is trimmed to the 32 bytes SHA-256 yields.
  std::string mac(EVP_MAX_MD_SIZE, '\0');
  unsigned int length = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
           reinterpret_cast<unsigned char*>(mac.data()), &length) == nullptr) {
    throw std::runtime_error("HMAC-SHA-256 is not available");
  }
  mac.resize(length);
  return mac;
}

namespace {

const char* DigestName(VHMACDigest digest) {
  switch (digest) {
    case VHMACDigest::kSHA1:
      return "SHA1";
    case VHMACDigest::kSHA256:
      return "SHA256";
    case VHMACDigest::kSHA512:
      return "SHA512";
  }
  // Reached only for a value outside the enum's three names, which falls back to SHA-256.
  return "SHA256";
}

struct VMacFree {
  void operator()(EVP_MAC* mac) const { EVP_MAC_free(mac); }
};
struct VMacContextFree {
  void operator()(EVP_MAC_CTX* context) const { EVP_MAC_CTX_free(context); }
};

}  // namespace

std::size_t HMACSize(VHMACDigest digest) {
  switch (digest) {
    case VHMACDigest::kSHA1:
      return 20;
    case VHMACDigest::kSHA256:
      return 32;
    case VHMACDigest::kSHA512:
      return 64;
  }
  // Same fallback as DigestName, so the size matches the digest that would be used.
  return 32;
}

std::string HMACOf(VHMACDigest digest, std::string_view key, std::string_view bytes) {
  const std::unique_ptr<EVP_MAC, VMacFree> mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
  if (!mac) {
    throw std::runtime_error("HMAC is not available");
  }
  const std::unique_ptr<EVP_MAC_CTX, VMacContextFree> context(EVP_MAC_CTX_new(mac.get()));
  // OpenSSL takes the name as a non-const pointer but does not change it.
  std::string name = DigestName(digest);
  const OSSL_PARAM parameters[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, name.data(), 0),
      OSSL_PARAM_construct_end()};
  // An empty key still needs a valid pointer.
  static const unsigned char kNoKey = 0;
  const auto* keyBytes = key.empty() ? &kNoKey : reinterpret_cast<const unsigned char*>(key.data());
  if (!context || EVP_MAC_init(context.get(), keyBytes, key.size(), parameters) != 1 ||
      EVP_MAC_update(context.get(), reinterpret_cast<const unsigned char*>(bytes.data()),
                     bytes.size()) != 1) {
    throw std::runtime_error("HMAC is not available");
  }
  // Sized for the largest digest, then cut to 20, 32 or 64 bytes by the length OpenSSL reports.
  std::string result(EVP_MAX_MD_SIZE, '\0');
  std::size_t length = 0;
  if (EVP_MAC_final(context.get(), reinterpret_cast<unsigned char*>(result.data()), &length,
                    result.size()) != 1) {
    throw std::runtime_error("HMAC is not available");
  }
  result.resize(length);
  return result;
}

bool ConstantTimeEquals(std::string_view a, std::string_view b) {
  // The size test returns early, so only whether the lengths differ, not where the bytes differ,
  // affects the time taken.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string Base64Encode(std::string_view bytes) {
  // Four characters per started group of three bytes, plus one for the NUL EVP_EncodeBlock writes:
  // 5 bytes give 4 * 2 + 1 = 9.
  std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                     reinterpret_cast<const unsigned char*>(bytes.data()),
                                     static_cast<int>(bytes.size()));
  // Trimming drops the NUL; a negative length leaves an empty string.
  text.resize(length > 0 ? static_cast<std::size_t>(length) : 0);
  return text;
}

std::optional<std::string> Base64Decode(std::string_view text) {
  std::string compact;
  compact.reserve(text.size());
  for (const char c : text) {
    // Only space, tab, CR and LF are dropped; any other stray character reaches EVP_DecodeBlock
    // and makes it fail.
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') {
      compact.push_back(c);
    }
  }
  // Padding only at the end, and at most two characters of it (RFC 4648 4): the decoded
  // length below counts on that.
  std::size_t padding = 0;
  while (padding < compact.size() && compact[compact.size() - 1 - padding] == '=') {
    ++padding;
  }
  // find returns npos when there is no '=', which passes; "QQ=A" has no trailing padding but an
  // '=' at index 2, below 4, so it is rejected.
  if (compact.size() % 4 != 0 || padding > 2 || compact.find('=') < compact.size() - padding) {
    return std::nullopt;
  }
  // Three bytes per four characters, plus one spare byte.
  std::string bytes(compact.size() / 4 * 3 + 1, '\0');
  const int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                                     reinterpret_cast<const unsigned char*>(compact.data()),
                                     static_cast<int>(compact.size()));
  if (length < 0) {
    return std::nullopt;
  }
  // EVP_DecodeBlock counts the padding as zero bytes.
  if (static_cast<std::size_t>(length) < padding) {
    return std::nullopt;
  }
  // For "QQ==", EVP_DecodeBlock returns 3 and padding is 2, leaving the 1 decoded byte.
  bytes.resize(static_cast<std::size_t>(length) - padding);
  return bytes;
}
