#pragma once
// Shared by the VTLSContext files only.

#include <openssl/x509.h>

#include <string>

// "AB:CD:..." of a certificate's SHA-256 digest; empty when it cannot be computed.
std::string SHA256Fingerprint(const X509* certificate);
