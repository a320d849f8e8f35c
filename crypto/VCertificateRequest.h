#pragma once
// Certificate signing requests (PKCS#10) for the ACME client's orders, and what the client
// reads from the certificates it gets back. Pure apart from OpenSSL.

#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "core/VStatus.h"

class VKeyPair;

// The DER CSR for `names` (the first is also the subject's CN; every one is a DNS
// subjectAltName), signed with `key` (SHA-256).
VResult<std::string> MakeCertificateRequest(const VKeyPair& key,
                                            const std::vector<std::string>& names);

// What the client needs of a certificate: its life, its names, its key, and its ARI
// identifier (RFC 9773 section 4.1).
struct VIssuedCertificate {
  std::time_t notBefore = 0;
  std::time_t notAfter = 0;
  std::vector<std::string> names;  // the DNS subjectAltNames
  std::string publicKeySHA256;     // lower-case hex of SHA-256 over the DER SubjectPublicKeyInfo
  // base64url(authority key identifier) "." base64url(serial number DER contents); empty
  // when the certificate has no authority key identifier.
  std::string renewalID;
};

// Reads the first certificate of a PEM chain (the end-entity certificate an ACME server
// sends first); an error when there is none.
VResult<VIssuedCertificate> ReadCertificateInfo(std::string_view chainPEM);
// The names of a DER CSR (tests, and checks of a stored order).
VResult<std::vector<std::string>> ReadCertificateRequestNames(std::string_view der);
