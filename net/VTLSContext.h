#pragma once
// VTLSContext: the process-wide TLS configuration. It holds the server context every session
// that starts TLS is made from (certificate and key, TLS 1.2 and 1.3 only, the cipher list
// of Mozilla's "intermediate" profile, a session cache and session tickets) and the client
// context of outgoing relaying (opportunistic: no certificate check), and the client context of
// deliveries that require TLS (certificates checked against "TLSTrustFile" or the system's
// trust store, and against the host name).
//
// The certificate and key are the main settings "TLSCertificateFile" and "TLSPrivateKeyFile"
// (PEM; absolute paths or paths in the base directory). With neither set, a self-signed
// certificate for MailHostName is made, kept in the settings directory (and made anew when
// less than 30 days are left of it or it does not name MailHostName), and its SHA-256
// fingerprint printed on the console.
//
// Beside the default certificate the server holds the set of VTLSCertificates, one of which a
// client gets when it asks for a name (SNI) that one covers.
//
// The configured files are watched: every "TLSFileCheckInterval" seconds a stat of both
// (size, time, inode) tells whether certbot or acme.sh replaced them; then they are loaded
// again. A pair that does not load (bad PEM, a key that does not match, an expired
// certificate, or the moment between the two renames of a renewal) is refused with a log
// line, the loaded one stays, and the next change of either file is tried again. The same
// round warns once a day of certificates that end within 14 days.
//
// Threads: Load and Reload run on the main thread (start-up, SIGHUP), on the control socket's
// thread ("zelmora-admin tls-reload"), on the watcher's, and HostNameChanged on the thread that
// changed MailHostName (a settings page); reloadLock makes them take turns.
// Sessions take the current context on their own threads. A reload swaps the context whole
// under contextLock (a leaf): a session keeps the context it was made from until it ends, so
// nothing open is dropped. Only net/ sees the OpenSSL types.

#include <string>
#include <string_view>

#include "core/VSettingRule.h"
#include "core/VSettings.h"
#include "core/VStatus.h"
#include "net/VTLSCertificates.h"

struct ssl_st;

class VTLSContext {
 public:
  static constexpr const char* keyTLSCertificateFile = "TLSCertificateFile";
  static constexpr const char* keyTLSPrivateKeyFile = "TLSPrivateKeyFile";
  static constexpr const char* keyTLSHandshakeTimeOut = "TLSHandshakeTimeOut";
  // The authorities (PEM) that deliveries requiring TLS trust; the system's store without it.
  static constexpr const char* keyTLSTrustFile = "TLSTrustFile";
  // Seconds between two looks at the configured files (and at the ending certificates).
  static constexpr const char* keyTLSFileCheckInterval = "TLSFileCheckInterval";
  static constexpr int kDefaultFileCheckInterval = 60;
  static constexpr int kFileCheckIntervalMax = 24 * 3600;
  // The files made when no certificate is configured, in the settings directory.
  static constexpr const char* tGeneratedCertificateName = "TLSCertificate.pem";
  static constexpr const char* tGeneratedKeyName = "TLSPrivateKey.pem";
  static constexpr int kDefaultHandshakeTimeOut = 30;  // seconds
  static constexpr int kHandshakeTimeOutMax = 300;
  static constexpr std::size_t kPathMax = 1023;
  // Its keys in the main settings, with what they accept.
  static constexpr VSettingRule ruleTLSCertificateFile =
      VSettingRule::Text(keyTLSCertificateFile, kPathMax);
  static constexpr VSettingRule ruleTLSPrivateKeyFile =
      VSettingRule::Text(keyTLSPrivateKeyFile, kPathMax);
  static constexpr VSettingRule ruleTLSHandshakeTimeOut =
      VSettingRule::Seconds(keyTLSHandshakeTimeOut, 1, kHandshakeTimeOutMax);
  static constexpr VSettingRule ruleTLSTrustFile = VSettingRule::Text(keyTLSTrustFile, kPathMax);
  static constexpr VSettingRule ruleTLSFileCheckInterval =
      VSettingRule::Seconds(keyTLSFileCheckInterval, 1, kFileCheckIntervalMax);
  static constexpr VSettingRule settingRules[] = {ruleTLSCertificateFile, ruleTLSPrivateKeyFile,
                                                  ruleTLSHandshakeTimeOut, ruleTLSTrustFile,
                                                  ruleTLSFileCheckInterval};
  // Mozilla "intermediate": forward-secret AEAD suites only; TLS 1.3 takes its own list.
  static constexpr const char* tCipherList =
      "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
      "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
      "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
      "DHE-RSA-AES128-GCM-SHA256:DHE-RSA-AES256-GCM-SHA384:DHE-RSA-CHACHA20-POLY1305";
  static constexpr const char* tCipherSuites =
      "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";
  static constexpr const char* tGroups = "X25519:prime256v1:secp384r1";

  // Registers the main-settings keys; before the main settings are read.
  static void Init();
  // Makes the server context from the configured files, or from the generated ones (made
  // now when missing, fingerprint on the console), and loads the stored certificates of
  // VTLSCertificates. Logged; on failure TLS is not offered, or after an earlier load the
  // loaded certificate stays.
  static VStatus Load();
  // Load again (SIGHUP, "zelmora-admin tls-reload") after reading the TLS keys of the main
  // settings file again: a changed file or path is picked up; on failure the old context
  // stays.
  static VStatus Reload();
  // Makes the server context from these two PEM files (tests, and Load itself).
  static VStatus LoadFiles(const std::string& certificatePath, const std::string& keyPath,
                           VCertificateSource source = VCertificateSource::kFile);
  // MailHostName changed (installed as its observer by the start-up code): without a
  // configured certificate, Load makes one for the new name and loads it; sessions already in
  // TLS keep theirs. With a configured one, nothing happens.
  static void HostNameChanged();
  // Drops both contexts and the certificate set; sessions still open keep theirs.
  static void Close();

  // ---- Watch (VTLSContext_Load.cpp) ----------------------------------------------------------
  // Starts the thread that runs CheckFiles every TLSFileCheckInterval seconds (and once at
  // once); StopWatching wakes and joins it. Main thread.
  static void StartWatching();
  static void StopWatching();
  // One round of the watcher: loads the configured files again when either changed since
  // the last load or the last refusal (true when a new certificate was loaded), makes the
  // generated certificate anew when it nears its end, and logs the daily expiry warnings.
  static bool CheckFiles();
  static int FileCheckInterval();
  static void SetFileCheckInterval(int seconds);

  // Whether a server context exists, so STARTTLS and the TLS ports can be offered.
  static bool ServerReady();
  static int HandshakeTimeOut();
  static void SetHandshakeTimeOut(int seconds);
  // "TLSTrustFile" as an absolute path; empty when unset (the system's store). For the
  // outbound HTTPS that must trust what relaying trusts (MTA-STS policies).
  static std::string TrustFilePath();
  // "AB:CD:..." of the current server certificate; empty without one.
  static std::string CertificateFingerprint();

  // The main-settings keeper: the two paths (when set) and the handshake time-out.
  static void GetSettings(VSettings& settings);
  static bool SetSettings(const VSettings& settings);

  // Makes a self-signed certificate for `hostName` (ECDSA P-256, 397 days) and writes the
  // two PEM files, the key with mode 0600, each replaced atomically. Returns the SHA-256
  // fingerprint of the certificate.
  static VResult<std::string> MakeSelfSignedCertificate(std::string_view hostName,
                                                        const std::string& certificatePath,
                                                        const std::string& keyPath);

 private:
  friend class VTLSSession;
  // A new connection object of the current server context, or of the client context; null
  // (logged) when there is none.
  static ssl_st* NewServerConnection();
  static ssl_st* NewClientConnection();
  // A connection of the client context that checks certificates; null (logged) when the
  // trust store cannot be read.
  static ssl_st* NewVerifiedClientConnection();
};
