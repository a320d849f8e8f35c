#pragma once
// VTLSCertificates: the server's certificates beside its default one. The server context picks
// one per connection by the name the client asks for (SNI): a certificate naming it exactly,
// then one whose wildcard "*.example.org" covers it (one label), else the default certificate
// of VTLSContext (the configured files or the self-signed one).
//
// Certificates obtained at run time (by the ACME client, or installed by other code) are kept
// in Settings/Certificates: "<name>.pem" holds the chain, "<name>.key" the key (mode 0600),
// each replaced atomically; a wildcard's files are named "_.example.org". VTLSContext::Load
// loads all of them; a pair that does not load is logged and skipped.
//
// Threads: any. The set is an immutable table replaced whole under its own lock (a leaf), so
// a handshake reads it without waiting for an install; sessions already open keep the
// certificate they started with. Install and remove are serialised among themselves and with
// the files they write. No OpenSSL type crosses this header.

#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/VStatus.h"

enum class VCertificateSource { kSelfSigned, kFile, kACME };

// "self-signed", "file", "ACME": as shown to administrators and kept in the stored files.
std::string_view CertificateSourceName(VCertificateSource source);
std::optional<VCertificateSource> CertificateSourceNamed(std::string_view name);

// What an administrator is shown of one certificate.
struct VCertificateInfo {
  std::string name;                // the name it is kept under (the default: its first name)
  std::vector<std::string> names;  // the DNS names it covers (subjectAltName, else the CN)
  std::string issuer;              // RFC 2253 text
  std::time_t notBefore = 0;
  std::time_t notAfter = 0;
  VCertificateSource source = VCertificateSource::kFile;
  std::optional<std::time_t> nextRenewal;  // set by whoever renews it
  std::string spkiSHA256;                  // lowercase hex of the public key's digest (TLSA 3 1 1)
  bool isDefault = false;                  // the certificate of clients that name no other
  // Why a newer certificate for this name was refused and this one kept (its key matches no
  // TLSA record of the mail host); empty when none was.
  std::string daneWarning;
};

class VTLSCertificates {
 public:
  // The folder in the settings directory.
  static constexpr const char* tFolderName = "Certificates";
  static constexpr const char* tChainExtension = ".pem";
  static constexpr const char* tKeyExtension = ".key";
  // A certificate that ends within this many days is warned about (log, start page).
  static constexpr int kExpiryWarningDays = 14;

  // Parses the chain (leaf first) and the key, checks that the key matches the leaf, that the
  // certificate is valid now and that it names `name` (a host name, or "*.domain"), stores it
  // in Settings/Certificates and serves it from the next handshake on, in place of an earlier
  // one of that name. On any failure nothing changes; the reason is logged and returned.
  static VStatus InstallCertificate(std::string_view name, std::string_view chainPem,
                                    std::string_view keyPem, VCertificateSource source);
  // Stops serving the certificate of `name` and deletes its files; an error when there is none.
  static VStatus RemoveCertificate(std::string_view name);
  // The default certificate first (when there is one), then the others by name.
  static std::vector<VCertificateInfo> Certificates();
  // The SPKI SHA-256 (hex) of the certificate a client asking for `serverName` gets (an
  // entry of the set, else the default one): what the host's TLSA "3 1 1" record must name.
  // Empty when no certificate is served.
  static std::string ServedKeySHA256(std::string_view serverName);
  // When the renewer will next try (empty: not planned); an error when `name` is unknown.
  static VStatus SetNextRenewal(std::string_view name, std::optional<std::time_t> when);

  // Replaces the set with the pairs stored in `folder` (Settings/Certificates unless given);
  // each one that does not load is logged and skipped. Renewal times of names that stay are
  // kept. Returns how many were loaded.
  static std::size_t LoadStored(const std::string& folder = {});
  // Forgets every certificate of the set (shutdown, tests); the files stay.
  static void Clear();

  // One line per certificate that ends within kExpiryWarningDays of `now` (or has ended).
  static std::vector<std::string> ExpiryWarnings(std::time_t now);
  // The text of one warning line (also used by zelmora-admin without a server).
  static std::string ExpiryWarning(const VCertificateInfo& info, std::time_t now);

  // zelmora-admin without a server: the description of a PEM certificate file (its first
  // certificate); an error when it cannot be read.
  static VResult<VCertificateInfo> DescribeFile(const std::string& path, VCertificateSource source);
  // The same for every pair stored in `folder`; unreadable ones are left out.
  static std::vector<VCertificateInfo> DescribeStored(const std::string& folder);
  // "*.example.org" -> "_.example.org": the stem of the pair's file names; and back.
  static std::string FileStem(std::string_view name);
  static std::string NameOfFileStem(std::string_view stem);
  // "2025-03-01 12:00:00 UTC": how the times of certificates are shown.
  static std::string TimeText(std::time_t moment);
};
