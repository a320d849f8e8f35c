#pragma once
// SHA-256 and base64 through OpenSSL, for the DKIM code above and beside it: the only way the
// layers above net/ reach a digest or base64, since nothing above net/ includes OpenSSL.

#include <array>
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
