#pragma once
// VACMERenewal: keeps the server's certificate from an ACME CA. Its thread checks once at
// start and then every "ACMECheckInterval" (a day): it installs the stored certificate, and
// renews when a third of its life is left ("ACMERenewBefore" may say otherwise), when the
// CA's renewal information (ARI) says so, or when the names to certify changed. A failure
// is logged as a warning and retried after a back-off ("ACMERetryDelay", doubling up to 24
// times that); the certificate in use stays. With "ACMEDirectoryURL" empty it does nothing.
//
// Settings are in the main settings (keeper "ACME"); the thread reads a copy under
// settingsLock (a leaf) at each round. Start and Stop run on the main thread.

#include <array>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

#include "acme/VACMEClient.h"
#include "acme/VACMEHooks.h"
#include "core/VSettingRule.h"
#include "core/VSettings.h"
#include "crypto/VCertificateRequest.h"

inline constexpr std::array<const char*, 3> tACMEChallenges = {"http-01", "tls-alpn-01", "dns-01"};
inline constexpr std::array<const char*, 2> tACMEKeyTypes = {"ecdsa-p256", "rsa-2048"};

class VACMERenewal {
 public:
  static constexpr const char* keyACMEDirectoryURL = "ACMEDirectoryURL";
  static constexpr const char* keyACMEContact = "ACMEContact";
  static constexpr const char* keyACMEChallenge = "ACMEChallenge";
  static constexpr const char* keyACMETrustFile = "ACMETrustFile";
  static constexpr const char* keyACMEKeyType = "ACMEKeyType";
  static constexpr const char* keyACMEReuseKey = "ACMEReuseKey";
  static constexpr const char* keyACMECheckInterval = "ACMECheckInterval";
  static constexpr const char* keyACMERetryDelay = "ACMERetryDelay";
  static constexpr const char* keyACMERenewBefore = "ACMERenewBefore";
  static constexpr const char* tLetsEncryptDirectory =
      "https://acme-v02.api.letsencrypt.org/directory";
  // The folder of VACMEStore, in the settings directory.
  static constexpr const char* tStoreFolderName = "ACME";
  static constexpr std::size_t kURLMax = 1023;
  static constexpr std::int32_t kDefaultCheckInterval = 24 * 3600;
  static constexpr std::int32_t kDefaultRetryDelay = 3600;
  static constexpr std::int32_t kSecondsMax = 10 * 366 * 24 * 3600;
  static constexpr VSettingRule ruleACMEDirectoryURL =
      VSettingRule::Text(keyACMEDirectoryURL, kURLMax);
  static constexpr VSettingRule ruleACMEContact = VSettingRule::Text(keyACMEContact, 254);
  static constexpr VSettingRule ruleACMEChallenge =
      VSettingRule::Choice(keyACMEChallenge, tACMEChallenges);
  static constexpr VSettingRule ruleACMETrustFile = VSettingRule::Text(keyACMETrustFile, kURLMax);
  static constexpr VSettingRule ruleACMEKeyType =
      VSettingRule::Choice(keyACMEKeyType, tACMEKeyTypes);
  static constexpr VSettingRule ruleACMEReuseKey = VSettingRule::Switch(keyACMEReuseKey);
  static constexpr VSettingRule ruleACMECheckInterval =
      VSettingRule::Seconds(keyACMECheckInterval, 1, kSecondsMax);
  static constexpr VSettingRule ruleACMERetryDelay =
      VSettingRule::Seconds(keyACMERetryDelay, 1, kSecondsMax);
  static constexpr VSettingRule ruleACMERenewBefore =
      VSettingRule::Seconds(keyACMERenewBefore, 0, kSecondsMax);
  static constexpr VSettingRule settingRules[] = {
      ruleACMEDirectoryURL,  ruleACMEContact,    ruleACMEChallenge,
      ruleACMETrustFile,     ruleACMEKeyType,    ruleACMEReuseKey,
      ruleACMECheckInterval, ruleACMERetryDelay, ruleACMERenewBefore};

  struct Settings {
    std::string directoryURL;
    std::string contact;
    VACMEChallengeType challenge = VACMEChallengeType::kHTTP01;
    std::string trustFile;
    VKeyType keyType = VKeyType::kECDSAP256;
    bool reuseKey = false;
    std::int32_t checkInterval = kDefaultCheckInterval;
    std::int32_t retryDelay = kDefaultRetryDelay;
    std::int32_t renewBefore = 0;  // 0: a third of the certificate's life
  };

  // Registers the main-settings keeper; before the main settings are read.
  static void Init();
  static void GetSettings(VSettings& settings);
  static bool SetSettings(const VSettings& settings);
  // The settings of a dictionary (absent keys take their defaults), or nullopt when a value
  // is not acceptable (not an https URL, an unknown challenge or key type...). Pure.
  static std::optional<Settings> ParseSettings(const VSettings& settings);
  // Puts `settings` in force and lets the thread look at the certificate again.
  static void ApplySettings(Settings settings);
  static Settings CurrentSettings();

  // Starts the thread with `hooks` (main.cpp's); Stop ends and joins it.
  static void Start(VACMEHooks hooks);
  static void Stop();
  // Runs a round now (the settings changed).
  static void WakeUp();
  // Installs the stored certificate again at once: a TLS reload (SIGHUP) went back to the
  // configured files.
  static void Reinstall();

  // The SPKI SHA-256 (hex) of the next key kept for the certificate `name` (a DANE rollover's
  // key, made ahead so that its TLSA record can be published); empty when there is none.
  static std::string NextKeySHA256(const std::string& name);
  // When the certificate `info` should be renewed: `renewBefore` seconds before it ends, or
  // with 0 when a third of its life is left; earlier when the CA's `window` starts earlier
  // (the point `windowPoint`, 0 to 1, into the window: RFC 9773 asks for a random one).
  static std::time_t RenewalTime(const VIssuedCertificate& info, std::int32_t renewBefore,
                                 const std::optional<VACMERenewalWindow>& window,
                                 double windowPoint);
  // The wait after the `failures`-th failure in a row: `first`, doubling, at most 24 times it.
  static std::int32_t BackOff(int failures, std::int32_t first);
};
