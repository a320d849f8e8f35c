#pragma once
// SHA-256, HMAC and base64 through OpenSSL, for the DKIM code, the password cache and the
// signatures of DNS updates (TSIG): the only way the layers above crypto/ reach a digest or
// base64, since nothing above it includes OpenSSL.

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

// A SHA-256 digest computed over any number of pieces.
class VSHA256 {
 public:
  static constexpr std::size_t kDigestSize = 32;
  VSHA256();
  ~VSHA256();
  VSHA256(const VSHA256&) = delete;
  VSHA256& operator=(const VSHA256&) = delete;

  void update(std::string_view bytes);
  // The digest of everything given; the object is spent afterwards.
  std::string finish();
  // The digest of one text.
  static std::string Of(std::string_view bytes);

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

// Base64 (RFC 4648) on one line, without line breaks.
std::string Base64Encode(std::string_view bytes);
// Decodes base64, ignoring blanks and line ends inside it (as DKIM tag values carry them);
// nullopt for any other character or a broken length.
std::optional<std::string> Base64Decode(std::string_view text);

// HMAC-SHA-256 of `bytes` under `key` (RFC 2104): 32 bytes.
std::string HMACSHA256(std::string_view key, std::string_view bytes);

// The digests an HMAC can be made with (TSIG's hmac-sha1, hmac-sha256, hmac-sha512).
enum class VHMACDigest { kSHA1, kSHA256, kSHA512 };
// The length of an HMAC made with `digest`, in bytes: 20, 32 or 64.
std::size_t HMACSize(VHMACDigest digest);
// HMAC of `bytes` under `key` with `digest` (RFC 2104), through OpenSSL's EVP_MAC.
std::string HMACOf(VHMACDigest digest, std::string_view key, std::string_view bytes);
// Whether two texts are equal, in a time that does not depend on where they differ (for
// comparing MACs a peer sent with the ones computed here).
bool ConstantTimeEquals(std::string_view a, std::string_view b);
