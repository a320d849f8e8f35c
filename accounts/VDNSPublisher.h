#pragma once
// VDNSPublisher: keeps the DNS records the server owns current by dynamic updates (RFC 2136,
// VDNSUpdate) for each domain whose "DNSUpdateRecords" is YES: the TXT records of its DKIM
// selectors (the active ones and a rotation's next and old ones; a retired one is deleted),
// `_mta-sts` and `_smtp._tls`, and the TLSA records of the mail host on port 25 when the host's
// name lies in the domain. SPF and DMARC belong to the domain's owner: they are published only
// on request (`zelmora-admin dns-publish DOMAIN --spf --dmarc`). Each record set is read from
// the update server (authoritative, so no cache stands between), and one update per name that
// differs replaces the set (delete it, add ours; no prerequisites), then it is read back.
// Log lines: "dns: published NAME TYPE", "dns: withdrew NAME TYPE", "dns: update of NAME
// refused: REASON", "dns: NAME TYPE not confirmed: ...".
//
// Its thread runs a round at start, after every change of a domain's settings (Wake), and
// hourly; the hourly rounds (and the first) also take the domains' DKIM rotation steps
// (accounts/VDKIMRotation.h) on the clock. A round that failed is retried at the next one.
// What to publish and what to change are pure (VDNSPublisher_Plan.cpp).
//
// Threads: its own, and the control socket's (dns-publish); the last results are guarded by a
// leaf mutex.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/VStatus.h"
#include "dns/VDNSRecords.h"

class VDomain;

// One record set: every record of `type` at `name`.
struct VDNSRRset {
  std::string name;
  std::uint16_t type = 0;
  std::vector<std::string> data;  // each record's RDATA, wire form; none: the set should be gone
  std::string shown;              // "TXT", "TLSA": for the log

  bool operator==(const VDNSRRset&) const = default;
};

struct VDNSPublishRequest {
  bool spf = false;
  bool dmarc = false;
};

enum class VDNSPublishAction { kKeep, kReplace, kDelete };

// The sets the server publishes for `records` (DomainDNSRecords of the domain whose name is
// `domain`) with `request`: see the class comment. TLSA rows of one name make one set.
std::vector<VDNSRRset> WantedDNSRRsets(const std::vector<VDNSRecord>& records,
                                       std::string_view domain, std::string_view hostName,
                                       const VDNSPublishRequest& request);
// What to do with each wanted set given what the server holds (`found`, one per set; a set's
// records compare as a set: order and repeats aside): keep it when equal, replace it when it
// differs or could not be read, delete it when it should be gone and something (or possibly
// something) is there.
std::vector<VDNSPublishAction> PlanDNSPublication(
    const std::vector<VDNSRRset>& wanted,
    const std::vector<VResult<std::vector<std::string>>>& found);
// The RDATA of a TLSA record written as "3 1 1 HEX"; none for another text.
std::optional<std::string> TLSARecordWireData(std::string_view text);

class VDNSPublisher {
 public:
  static constexpr int kRoundSeconds = 3600;

  // The thread (main.cpp: after the domains and the resolver; stopped before them).
  static void Start();
  static void Stop();
  // A round soon (a domain's settings or keys changed); never blocks.
  static void Wake();

  // Publishes the domain's records now on the calling thread (blocking on the name server),
  // SPF and DMARC as `request` asks. Returns a line per set (current, published, withdrawn), or
  // the first failure's text after trying every set. Records the result for LastResult.
  static VResult<std::string> PublishDomain(const VDomain& domain,
                                            const VDNSPublishRequest& request);

  // The last publication of a domain, for its page and the health checks.
  struct Result {
    std::int64_t when = 0;  // GMT seconds
    bool ok = true;
    std::string text;  // the lines, or the failure
  };
  static std::optional<Result> LastResult(const VDomain& domain);

 private:
  static void Run();
  static void Round(bool withRotation);
};
