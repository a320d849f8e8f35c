/*
 * Provides the base64url coding, JWK thumbprint and flattened JSON signature used for signed ACME
 * requests, built on the plain base64 and SHA-256 functions and on VKeyPair's sign.
 */
#include "crypto/VJWS.h"

#include "crypto/VDigest.h"
#include "crypto/VKeyPair.h"

std::string Base64URLEncode(std::string_view bytes) {
  std::string text = Base64Encode(bytes);
  // Padding is dropped and '+' and '/' become '-' and '_', so one byte encodes as two characters
  // instead of four.
  while (!text.empty() && text.back() == '=')
    text.pop_back();
  for (char& c : text) {
    if (c == '+')
      c = '-';
    else if (c == '/')
      c = '_';
  }
  return text;
}

std::optional<std::string> Base64URLDecode(std::string_view text) {
  // A length of 1 modulo 4 leaves a lone character that cannot carry a whole byte.
  if (text.size() % 4 == 1)
    return std::nullopt;
  std::string standard;
  standard.reserve(text.size() + 3);
  for (const char c : text) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (plain)
      standard += c;
    else if (c == '-')
      standard += '+';
    else if (c == '_')
      standard += '/';
    else
      return std::nullopt;  // '+', '/', '=' and blanks belong to other alphabets
  }
  // Padding is restored for Base64Decode: "QQ" becomes "QQ==".
  while (standard.size() % 4 != 0)
    standard += '=';
  return Base64Decode(standard);
}

std::string JWKThumbprint(std::string_view canonicalJWK) {
  return Base64URLEncode(VSHA256::Of(canonicalJWK));
}

VResult<std::string> MakeFlattenedJWS(const VKeyPair& key, std::string_view protectedHeader,
                                      std::string_view payload) {
  const std::string encodedHeader = Base64URLEncode(protectedHeader);
  const std::string encodedPayload = Base64URLEncode(payload);
  // The signing input is the two encoded parts joined by a dot; the signature itself is
  // base64url-encoded into the JSON.
  VResult<std::string> signature = key.sign(encodedHeader + "." + encodedPayload);
  if (!signature.ok())
    return signature.status();
  // Every value is base64url: nothing in them needs JSON escaping.
  return R"({"protected":")" + encodedHeader + R"(","payload":")" + encodedPayload +
         R"(","signature":")" + Base64URLEncode(signature.value()) + R"("})";
}
