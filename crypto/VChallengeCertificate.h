#pragma once
// The self-signed certificate of a TLS-ALPN-01 challenge (RFC 8737 section 3): one DNS name
// and the critical acmeIdentifier extension holding SHA-256 of the key authorization.

#include <string>
#include <string_view>

#include "core/VStatus.h"

struct VChallengeCertificate {
  std::string certificatePEM;
  std::string keyPEM;
};

// A new certificate with its own new ECDSA P-256 key.
VResult<VChallengeCertificate> MakeALPNChallengeCertificate(std::string_view name,
                                                            std::string_view keyAuthorization);
