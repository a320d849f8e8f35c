#pragma once
// Answers of a validating resolver, judged for DANE (RFC 7672 2.1, RFC 4035 3.2.3): queries
// with RD and AD set and an EDNS0 OPT record with DO, so the resolver says whether it
// validated what it returns; the AD bit of its answer, the response code and the records of
// the asked name (following the CNAME chain from it) give one of four states. Pure functions
// on bytes; dns/VDANELookup.cpp sends and receives.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/VStatus.h"
#include "net/VTLSARecord.h"

inline constexpr std::uint16_t kDNSTypeTLSA = 52;
inline constexpr std::uint16_t kDNSTypeOPT = 41;
// The UDP payload the OPT record offers: large enough for a few TLSA records with their
// signatures, small enough to avoid fragments (the DNS flag day's value).
inline constexpr std::uint16_t kDNSSECUDPPayload = 1232;

// What a validating resolver said about one name and type.
enum class VDNSSECState {
  kInsecure,      // an answer without AD: unsigned, or not validated
  kSecure,        // AD and records of the type
  kSecureDenial,  // AD and NXDOMAIN, or no records of the type (NODATA)
  kBogus,         // SERVFAIL (what a validating resolver answers for bogus data) or another error
};

// "insecure", "secure", "secure denial", "bogus": for log lines.
std::string_view DNSSECStateName(VDNSSECState state);

struct VDNSSECAnswer {
  VDNSSECState state = VDNSSECState::kBogus;
  std::string finalName;                           // the asked name, or where its CNAME chain ends
  std::vector<std::vector<std::uint8_t>> records;  // the data of each record of the type
  std::string detail;                              // for kBogus: what went wrong
};

// The query for `name` and `type` with identifier `id`: RD and AD set, an OPT record with DO
// and a payload of kDNSSECUDPPayload. "bad host name" for a name that cannot be sent.
VResult<std::vector<std::uint8_t>> EncodeDNSSECQuery(std::uint16_t id, std::string_view name,
                                                     std::uint16_t type);

// Judges `response` to the query for `name` and `type` (the caller has matched it to the
// query). The records of the type count when owned by the name or by a target of the CNAME
// chain from it (a chain of at most a few links, in any order in the answer section).
VDNSSECAnswer JudgeDNSSECAnswer(std::span<const std::uint8_t> response, std::string_view name,
                                std::uint16_t type);
