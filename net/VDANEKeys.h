#pragma once
// The keys the TLSA records of the mail host allow (DANE for incoming mail, RFC 7672): the
// "3 1 1" record of a key, whether the published records name a key, and whether a new
// certificate may replace the one in use without breaking them. The decisions are pure; the
// lookup of the published records is installed by the start-up code (the resolver lives above
// this layer). Threads: any.

#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/VStatus.h"
#include "net/VTLSARecord.h"

// What the name servers publish at one TLSA name, and for how long it may be cached.
struct VPublishedTLSA {
  std::vector<VTLSARecord> records;
  std::uint32_t ttl = 0;  // the smallest TTL of the records (0 when there are none)
};

// SMTP servers are looked up on port 25 (RFC 7672 2.2): "_25._tcp.<host>".
std::string MailTLSAName(std::string_view hostName);
// The record data of a DANE-EE record for a key: "3 1 1 <SHA-256 of the SPKI, hex>".
std::string TLSARecordData(std::string_view spkiSHA256);
// Whether a "3 1 1" record of `records` names the key whose SPKI digest is `spkiSHA256`
// (lower-case hex, as VCertificateInfo::spkiSHA256).
bool TLSANamesKey(const std::vector<VTLSARecord>& records, std::string_view spkiSHA256);
// Whether every record is of a form judged here by the key alone ("3 1 1"). A trust-anchor
// record (usage 2) or one of the whole certificate may match a certificate whatever its key,
// so with one of them published no key is refused.
bool TLSAJudgedByKey(const std::vector<VTLSARecord>& records);

// What becomes of a new certificate for the mail host.
enum class VCertificateSwitch {
  kSwitch,         // nothing published that it could break, or its key is published
  kKeep,           // its key is not published and the one in use is still valid: refused
  kSwitchExpired,  // its key is not published, but the one in use has ended: better than none
};
// The certificate in use for the mail host: its key and its end.
struct VCertificateInUse {
  std::string spkiSHA256;
  std::time_t notAfter = 0;
};
// `published`: the lookup of the mail host's TLSA name (a failed lookup cannot tell, and does
// not hold a certificate back); `inUse`: none when no certificate is served yet. A new
// certificate with the key in use changes nothing the records judge.
VCertificateSwitch DecideCertificateSwitch(const VResult<VPublishedTLSA>& published,
                                           std::string_view newSPKISHA256,
                                           const std::optional<VCertificateInUse>& inUse,
                                           std::time_t now);
// The warning logged and shown beside the kept certificate.
std::string RefusedKeyWarning(std::string_view hostName, std::string_view newSPKISHA256);

// The lookup of a TLSA name through the resolver, installed by the start-up code; without it
// every lookup fails ("no TLSA lookup") and nothing is refused.
using VTLSALookup = std::function<VResult<VPublishedTLSA>(const std::string& name)>;
void SetTLSALookup(VTLSALookup lookup);
VResult<VPublishedTLSA> LookUpTLSA(const std::string& name);
