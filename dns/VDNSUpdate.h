#pragma once
// VDNSUpdate: changes records at a domain's primary name server with dynamic updates
// (RFC 2136) signed with a shared key (TSIG, RFC 8945): the TXT record of an ACME DNS-01
// challenge, and the records a domain keeps current (accounts/VDNSPublisher). Class operations
// only; the main settings are process-wide, and a domain may give settings of its own
// (VDNSUpdateSettings, combined with the main ones by ResolveSettings).
//
// An update goes to "DNSUpdateServer" (empty: updates are off) for the zone of its names:
// "DNSUpdateZone" when set, else the closest enclosing name that owns an SOA record, asked
// through the resolver (VDNR) label by label upwards. It is signed with the key of
// "DNSUpdateKeyFile" (read at each update, so a new secret takes effect without a restart),
// named "DNSUpdateKeyName" with "DNSUpdateKeyAlgorithm"; without a key file it goes unsigned
// (for servers that allow updates by address). It is sent over UDP when it fits 512 bytes,
// falling back to TCP when the answer is truncated or does not come, and over TCP otherwise;
// each exchange waits at most the resolver's "DNSTimeout". The answer of a signed update
// must carry a valid signature of the same key.
//
// Threads: any thread may update; each call blocks until the answer or the time-out (callers
// run on threads of their own). A mutex of the settings, a leaf, is held only to copy them.
// The key's secret is never logged, shown or written to the settings.

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/VSettingRule.h"
#include "core/VStatus.h"
#include "dns/VDNSUpdateMessage.h"

class VSettings;

// The settings of updates as given; empty texts are keys that are not set.
struct VDNSUpdateSettings {
  std::string server;
  std::string keyName;
  std::string keyAlgorithm;
  std::string keyFile;
  std::string zone;

  bool operator==(const VDNSUpdateSettings&) const = default;
};

class VDNSUpdate {
 public:
  // Main-settings keys.
  // "address" or "address:port" ("[address]:port" for IPv6) of the primary name server.
  static constexpr const char* keyDNSUpdateServer = "DNSUpdateServer";
  static constexpr const char* keyDNSUpdateKeyName = "DNSUpdateKeyName";
  static constexpr const char* keyDNSUpdateKeyAlgorithm = "DNSUpdateKeyAlgorithm";
  // Absolute, or under the base directory.
  static constexpr const char* keyDNSUpdateKeyFile = "DNSUpdateKeyFile";
  // The zone to update; empty: found through the resolver.
  static constexpr const char* keyDNSUpdateZone = "DNSUpdateZone";
  static constexpr std::size_t kServerTextMax = 60;
  static constexpr std::size_t kPathMax = 1023;
  static constexpr std::size_t kNameMax = 253;
  static constexpr std::array<const char*, 3> tKeyAlgorithms = {"hmac-sha256", "hmac-sha512",
                                                                "hmac-sha1"};
  static constexpr const char* tDefaultKeyAlgorithm = "hmac-sha256";
  static constexpr VSettingRule ruleDNSUpdateServer =
      VSettingRule::Text(keyDNSUpdateServer, kServerTextMax);
  static constexpr VSettingRule ruleDNSUpdateKeyName =
      VSettingRule::Text(keyDNSUpdateKeyName, kNameMax);
  static constexpr VSettingRule ruleDNSUpdateKeyAlgorithm =
      VSettingRule::Choice(keyDNSUpdateKeyAlgorithm, tKeyAlgorithms);
  static constexpr VSettingRule ruleDNSUpdateKeyFile =
      VSettingRule::Text(keyDNSUpdateKeyFile, kPathMax);
  static constexpr VSettingRule ruleDNSUpdateZone = VSettingRule::Text(keyDNSUpdateZone, kNameMax);
  static constexpr VSettingRule settingRules[] = {ruleDNSUpdateServer, ruleDNSUpdateKeyName,
                                                  ruleDNSUpdateKeyAlgorithm, ruleDNSUpdateKeyFile,
                                                  ruleDNSUpdateZone};
  // The datagram size an update is sent over UDP up to (RFC 1035 4.2.1).
  static constexpr std::size_t kUDPMessageMax = 512;

  // Registers the keys with the main settings (main.cpp at start-up).
  static void Init();
  // Adds the keys that are set (none holds the secret).
  static void GetSettings(VSettings& settings);
  // Applies the keys as a whole: a server that is not an address, a name that is not a host
  // name or an unknown algorithm keeps every previous value and gives false.
  static bool SetSettings(const VSettings& settings);
  // Whether "DNSUpdateServer" is set.
  static bool IsEnabled();
  // A copy of the main settings in force.
  static VDNSUpdateSettings MainSettings();
  // Reads the five keys of `settings` (the main settings or a domain's) into `out`, checked
  // and normalized (no trailing dots, the algorithm in lower case); false, with `out`
  // unspecified, when a value is not acceptable.
  static bool ReadSettings(const VSettings& settings, VDNSUpdateSettings& out);
  // The settings a domain's updates use: a domain that names its own server uses its own key
  // settings alone (a key of the main server is no key of another); otherwise each key setting
  // the domain gives replaces the main one (another key or zone at the same server).
  static VDNSUpdateSettings ResolveSettings(const VDNSUpdateSettings& mainSettings,
                                            const VDNSUpdateSettings& own);

  // Replaces the TXT records of `name` with one record per text of `values` (each cut into
  // strings of 255 bytes), with `ttl`, in one update. The error texts say what failed, for
  // the caller's log or page: "dynamic DNS updates are off (DNSUpdateServer is empty)", the
  // key file's problem, the zone search's, the transport's ("DNS update timeout"), the
  // server's answer code (NOTAUTH, REFUSED, NOTZONE, BADSIG, BADKEY, BADTIME...) or the
  // answer's signature's. Every failure is logged too (source "DNS-UPDATE").
  static VStatus SetTXT(std::string_view name, std::uint32_t ttl,
                        std::span<const std::string> values);
  // Deletes every TXT record of `name`; OK when it had none.
  static VStatus DeleteTXT(std::string_view name);
  // Makes `changes`, in order and as a whole, in the zone of the first change's name. Errors
  // as for SetTXT.
  static VStatus Apply(std::span<const VDNSUpdateChange> changes);
  // The same with the given settings instead of the main ones.
  static VStatus Apply(const VDNSUpdateSettings& settings,
                       std::span<const VDNSUpdateChange> changes);
  // The data (RDATA, wire form) of the records of `type` at `name` as the update server of
  // `settings` answers, asked directly (it is authoritative: no resolver's cache between);
  // empty when the name or the type does not exist. Errors: the transport's, "DNS answer
  // REFUSED" and the like, or an answer that cannot be read.
  static VResult<std::vector<std::string>> ReadRecords(const VDNSUpdateSettings& settings,
                                                       std::string_view name, std::uint16_t type);

  // ---- Zone (VDNSUpdate_Zone.cpp) ------------------------------------------------------------
  // Whether a name owns an SOA record (VDNR::hasSOARecord, or a test's table).
  using VApexCheck = std::function<VResult<bool>(std::string_view name)>;
  // The zone of `name`: `name` itself or the closest name above it that `isApex` says owns an
  // SOA record, asked from `name` upwards; a name that does not exist ("host name is unknown")
  // is passed over. Errors: "no zone found for <name>" (up to and with the last label), or
  // the first other error of `isApex` ("finding the zone of <name>: <error>").
  static VResult<std::string> FindZone(std::string_view name, const VApexCheck& isApex);

 private:
  struct Config;
  static Config& config();
};
