#pragma once
// Shared by the VTLSContext files only.

#include <openssl/x509.h>

#include <string>

// The certificate and key paths as the main settings give them (empty when unset).
struct VTLSFileSettings {
  std::string certificateFile;
  std::string privateKeyFile;
  std::string trustFile;  // "TLSTrustFile"; empty: the system's store
};
VTLSFileSettings ConfiguredTLSFiles();
void SetConfiguredTLSFiles(VTLSFileSettings files);

// "AB:CD:..." of a certificate's SHA-256 digest; empty when it cannot be computed.
std::string SHA256Fingerprint(const X509* certificate);

// Whether the PEM certificate in `path` ends within `seconds` from now; true when it cannot
// be read.
bool CertificateExpiresWithin(const std::string& path, long seconds);

// Whether the PEM certificate in `path` names `hostName` (its subject alternative names, as a
// client checks them); false when it cannot be read.
bool CertificateNamesHost(const std::string& path, const std::string& hostName);
