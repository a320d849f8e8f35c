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
// Threads: Load and Reload run on the main thread (start-up, SIGHUP), and HostNameChanged on
// the thread that changed MailHostName (a settings page); loadLock makes them take turns.
// Sessions take the current context on their own threads. A reload swaps the context whole
// under contextLock (a leaf, taken under loadLock): a session keeps the context it was made
// from until it ends, so nothing open is dropped. Only net/ sees the OpenSSL types.

#include <string>
#include <string_view>

#include "core/VSettingRule.h"
#include "core/VSettings.h"
#include "core/VStatus.h"

struct ssl_st;

class VTLSContext {
 public:
  static constexpr const char* keyTLSCertificateFile = "TLSCertificateFile";
  static constexpr const char* keyTLSPrivateKeyFile = "TLSPrivateKeyFile";
  static constexpr const char* keyTLSHandshakeTimeOut = "TLSHandshakeTimeOut";
  // The authorities (PEM) that deliveries requiring TLS trust; the system's store without it.
  static constexpr const char* keyTLSTrustFile = "TLSTrustFile";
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
  static constexpr VSettingRule settingRules[] = {ruleTLSCertificateFile, ruleTLSPrivateKeyFile,
                                                  ruleTLSHandshakeTimeOut, ruleTLSTrustFile};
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
  // now when missing, fingerprint on the console). Logged; on failure TLS is not offered.
  static VStatus Load();
  // Load again (SIGHUP) after reading the two paths from the main settings file again: a
  // changed file or path is picked up; on failure the old context stays.
  static VStatus Reload();
  // Makes the server context from these two PEM files (tests, and Load itself).
  static VStatus LoadFiles(const std::string& certificatePath, const std::string& keyPath);
  // MailHostName changed (installed as its observer by the start-up code): without a
  // configured certificate, Load makes one for the new name and loads it; sessions already in
  // TLS keep theirs. With a configured one, nothing happens.
  static void HostNameChanged();
  // Drops both contexts; sessions still open keep theirs.
  static void Close();

  // Whether a server context exists, so STARTTLS and the TLS ports can be offered.
  static bool ServerReady();
  static int HandshakeTimeOut();
  static void SetHandshakeTimeOut(int seconds);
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
