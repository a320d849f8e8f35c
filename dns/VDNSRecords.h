#pragma once
// The DNS records a mail domain should publish so that other servers deliver to it and accept
// its mail (MX, SPF, DKIM, DMARC), so that mail programs find its services (the SRV records of
// RFC 6186 and RFC 8314), and the PTR record the server's public address should have; as zone
// file lines, and compared with what the name servers answer. Making, formatting and comparing
// are pure (VDNSRecords.cpp, VDNSRecords_Compare.cpp); only CheckDNSRecords asks the resolver
// (VDNSRecords_Check.cpp). zelmora-admin dns-records and dns-check and the domain's web page
// show the same rows.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/VIPAddress.h"
#include "core/VStatus.h"
#include "dns/VDNSPacket.h"
#include "net/VDANEKeys.h"
#include "net/VHTTPResponse.h"

// One service of RFC 6186 / RFC 8314 and the port the server offers it on; 0 when its listener
// is off (the SRV record then has the target ".": the service is not offered).
struct VMailService {
  std::string service;  // "_submission._tcp"
  std::uint16_t port = 0;
};

// The TXT record of one DKIM selector: an active one, or one of a rotation under way
// (accounts/VDKIMRotation.h): the next key, published ahead of the switch, or the old one, kept
// a while after it.
struct VDKIMPublication {
  std::string selector;
  std::string record;  // "v=DKIM1; k=rsa; p=..."; empty when the selector has no usable key
  bool next = false;
  bool retiring = false;
};

// What a domain's records are made of.
struct VDomainDNSFacts {
  std::string domain;         // the mail domain, no trailing dot
  std::string hostName;       // the server's host name: MX and SRV target, PTR name
  std::string publicAddress;  // "PublicAddress": IPv4 or IPv6, or empty when unknown
  std::vector<VMailService> services;
  std::vector<VDKIMPublication> dkim;  // the active selectors, then a rotation's
  // Selectors a rotation withdrew: their records can go.
  std::vector<std::string> retiredDKIMSelectors;
  std::string mtaSTSPolicyId;      // the MTA-STS policy's id; empty: none published
  std::string tlsReportAddress;    // where its SMTP TLS reports go; empty: none asked for
  std::string dmarcReportAddress;  // where its DMARC aggregate reports go; empty: postmaster
  // The SHA-256 of the SubjectPublicKeyInfo of the key the host is served with on port 25 (its
  // TLSA "3 1 1" record); empty when unknown. And of the next key while a rollover waits.
  std::string hostKey;
  std::string nextHostKey;
};

enum class VDNSRecordKind { kMX, kSPF, kDKIM, kDMARC, kMTASTS, kTLSRPT, kSRV, kPTR, kAlias, kTLSA };

// One record to publish.
struct VDNSRecord {
  VDNSRecordKind kind = VDNSRecordKind::kMX;
  std::string name;        // the owner, without the trailing dot
  std::string type;        // "MX", "TXT", "SRV" or "PTR"
  std::string value;       // MX, SRV, PTR, CNAME: the host name ("" for the "." of a service not
                           // offered);
                           // TXT: the text
  std::uint16_t port = 0;  // SRV
  bool required = false;   // MX, SPF, DKIM, DMARC; SRV and PTR are recommended
  bool known = true;       // false for the PTR of an unknown public address
  VIPAddress address;      // PTR: the public address whose name it is
  bool nextKey = false;    // TLSA, DKIM: the record of the next key, published ahead of the switch
  bool retiring = false;   // DKIM: the old key's record, kept a while after a switch
  bool withdrawn = false;  // DKIM: a retired key's record, which should be gone
  // DMARC: the address the published record's rua must name (among others); empty: any rua.
  std::string reportAddress;
};

inline constexpr int kDNSRecordTTL = 3600;
inline constexpr std::uint16_t kMXPreference = 10;
// The longest character-string of a TXT record (RFC 1035 3.3).
inline constexpr std::size_t kTXTStringMax = 255;

// The names mail programs look up to configure an account from its address alone
// ("autoconfig.DOMAIN", "autodiscover.DOMAIN"): aliases of the server's host name.
inline constexpr const char* kAutoconfigNames[] = {"autoconfig", "autodiscover"};

// The services of RFC 6186 and RFC 8314 in the order the records list them.
inline constexpr const char* kMailServiceNames[] = {"_submission._tcp", "_submissions._tcp",
                                                    "_imap._tcp",       "_imaps._tcp",
                                                    "_pop3._tcp",       "_pop3s._tcp"};

// The records of `facts`: MX, SPF, each DKIM selector (a rotation's next and old ones too),
// DMARC, the MTA-STS TXT record (when a
// policy is published), the services, the autoconfiguration aliases (and mta-sts.DOMAIN with
// a policy), the host's TLSA records (the key in use, and the next one; they belong in the
// host's zone), the PTR, and last the retired DKIM selectors' records, which can go.
std::vector<VDNSRecord> DomainDNSRecords(const VDomainDNSFacts& facts);

// The DKIM record of `selector` of `domain` ("SELECTOR._domainkey.DOMAIN"); `record` empty
// for a selector without a usable key (its zone line is then a comment saying so, and it is
// never ok).
VDNSRecord DKIMRecord(std::string_view domain, std::string_view selector, std::string record);

// The SPF policy: "v=spf1 mx -all", with "ip4:ADDRESS" (or "ip6:ADDRESS" for an IPv6 address)
// after "mx" when the address is known.
std::string SPFPolicy(std::string_view publicAddress);

// A TXT value in zone-file syntax: quoted character-strings of at most kTXTStringMax bytes
// each, '"' and '\' escaped, separated by a blank.
std::string QuotedTXTStrings(std::string_view text);
// "NAME. TTL IN TYPE VALUE" with absolute names; the PTR belongs to the reverse zone, so it is
// a comment line, as is the PTR of an unknown address.
std::string ZoneFileLine(const VDNSRecord& record);
// Every record's line under a comment naming the domain; ready to paste into its zone.
std::string ZoneFileText(std::string_view domain, const std::vector<VDNSRecord>& records);

// ---- Comparing (VDNSRecords_Compare.cpp) ---------------------------------------------------

enum class VDNSCheckState { kOK, kMissing, kDiffers, kUnknown };

struct VDNSCheckResult {
  VDNSCheckState state = VDNSCheckState::kMissing;
  std::string found;  // what the name servers answered, for people
};

// "ok", "missing", "differs", "unknown".
std::string_view DNSCheckStateText(VDNSCheckState state);

// Each judges one record against what a lookup of its name gave. A name that does not exist
// or has none of the type is "missing", as is a lookup that failed (its error is the found
// text). Otherwise:
// - MX: ok when one exchanger is the server's host name (letter case and a final dot aside).
// - SPF: the one TXT record that starts "v=spf1"; ok when it holds every mechanism of ours
//   ("mx", and "ip4:ADDRESS" or "ip6:ADDRESS" when the address is known), whatever else it
//   allows; two or more
//   such records are "differs" (RFC 7208 4.5: a permanent error).
// - DKIM: ok when a TXT record's "p=" key (blanks removed) is ours.
// - DMARC: the one TXT record that starts "v=DMARC1"; ok whatever its policy, which is the
//   domain owner's choice (ours is only a start), as long as its rua names the record's
//   reportAddress when it has one (copies to others are the owner's choice); TXT records that
//   are not DMARC, or two DMARC records (RFC 7489 6.6.3: none applies), are "differs".
// - SRV: ok when a record names our host and port (or "." for a service not offered).
// - PTR: ok when a name is the server's host name; "unknown" without a public address.
// - CNAME (the autoconfiguration aliases), judged by where the name leads: ok when one of the
//   addresses it resolves to (A and AAAA) is one of the server host's (`host`, its own
//   lookup).
VDNSCheckResult CompareMXRecords(const VDNSRecord& expected,
                                 const VResult<dnsMXSearchResult>& found);
VDNSCheckResult CompareTXTRecords(const VDNSRecord& expected,
                                  const VResult<std::vector<std::string>>& found);
VDNSCheckResult CompareSRVRecords(const VDNSRecord& expected,
                                  const VResult<std::vector<VDNSSRVRecord>>& found);
VDNSCheckResult ComparePTRRecords(const VDNSRecord& expected,
                                  const VResult<std::vector<std::string>>& found);
// - TLSA: ok when a "3 1 1" record names the row's key; "differs" when records are published
//   but none names it.
VDNSCheckResult CompareTLSARecords(const VDNSRecord& expected,
                                   const VResult<VPublishedTLSA>& found);
// - A withdrawn record: ok when the name has no record of the type left, "differs" when it has.
VDNSCheckResult CompareWithdrawnRecord(const VResult<std::vector<std::string>>& found);
VDNSCheckResult CompareAliasRecord(const VResult<std::vector<VIPAddress>>& found,
                                   const VResult<std::vector<VIPAddress>>& host);

// The MTA-STS policy as a sender fetched it (RFC 8461 3.3) against `expected`, the policy
// this server makes: ok when it came with status 200 as text/plain over HTTPS with a
// certificate the checker trusts, and is that text (line ends aside); "missing" when it could
// not be fetched (the reason: no address, no connection, the certificate refused), "differs"
// for another status, type or text.
VDNSCheckResult CompareMTASTSPolicy(std::string_view expected,
                                    const VResult<VHTTPClientResponse>& fetched);

// "NAME. TYPE STATE FOUND", the line dns-check prints for a record.
std::string DNSCheckLine(const VDNSRecord& record, const VDNSCheckResult& result);
// Whether every required record is ok.
bool RequiredDNSRecordsOK(const std::vector<VDNSRecord>& records,
                          const std::vector<VDNSCheckResult>& results);

// ---- Checking (VDNSRecords_Check.cpp) ------------------------------------------------------

// Looks every record up through the running resolver (VDNR), all at once, and compares; one
// result per record, in order. Takes at most one lookup's time-out (three attempts).
std::vector<VDNSCheckResult> CheckDNSRecords(const std::vector<VDNSRecord>& records);

// Fetches https://mta-sts.DOMAIN/.well-known/mta-sts.txt as a sender would (the system's
// resolver, port 443, certificates checked against "TLSTrustFile" or the system's store) and
// compares it with `expected` (VDNSRecords_Policy.cpp). The row it is reported under:
// "mta-sts.DOMAIN", type "HTTPS".
VDNSCheckResult CheckMTASTSPolicy(std::string_view domain, std::string_view expected);
VDNSRecord MTASTSPolicyRow(std::string_view domain);

// Where the listeners of the services are: the start-up code (or zelmora-admin on the files)
// sets the source, since the modules that own the listeners live above this layer. Without a
// source no service is offered.
void SetMailServicesSource(std::function<std::vector<VMailService>()> source);
std::vector<VMailService> ConfiguredMailServices();

// The keys of the mail host's TLSA records (VDomainDNSFacts::hostKey and nextHostKey): the
// start-up code knows the served certificate and the ACME client's next key. Without a source
// no TLSA record is proposed.
struct VMailHostKeys {
  std::string current;
  std::string next;
};
void SetMailHostKeysSource(std::function<VMailHostKeys()> source);
VMailHostKeys MailHostKeys();
