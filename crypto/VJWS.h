#pragma once
// JSON Web Signatures (RFC 7515) in the flattened JSON form ACME posts, base64url without
// padding, and JWK thumbprints (RFC 7638). Pure apart from the signature itself, which the
// key makes.

#include <optional>
#include <string>
#include <string_view>

#include "core/VStatus.h"

class VKeyPair;

// base64url (RFC 4648 section 5) without "=" padding.
std::string Base64URLEncode(std::string_view bytes);
// nullopt for a character outside the alphabet, padding, or a broken length.
std::optional<std::string> Base64URLDecode(std::string_view text);

// base64url(SHA-256(canonicalJWK)): the thumbprint of a JWK given in its canonical form.
std::string JWKThumbprint(std::string_view canonicalJWK);

// {"protected":..,"payload":..,"signature":..} signed by `key`. `protectedHeader` is the
// header's JSON text (it must carry "alg" matching the key); `payload` the payload's bytes,
// empty for ACME's POST-as-GET.
VResult<std::string> MakeFlattenedJWS(const VKeyPair& key, std::string_view protectedHeader,
                                      std::string_view payload);
