#pragma once
// Reading the TLSA records (RFC 6698 2.1) of a DNS response. Pure, fuzzed with the other
// message readers.

#include <cstdint>
#include <span>

#include "core/VStatus.h"
#include "net/VDANEKeys.h"

// More than any server publishes at one name (a key, the next one, a trust anchor or two).
inline constexpr std::size_t kTLSARecordsMax = 32;
// The longest association data kept (SHA-512: 64 bytes; a whole certificate is larger but
// fits a DNS message).
inline constexpr std::size_t kTLSADataMax = 8192;

// The TLSA records of the answer section of a checked response (records of other types, as
// the CNAME of an alias, are passed over), with the smallest TTL among them. Errors: "bad DNS
// TLSA response" (a message that cannot be read), "bad TLSA record format" (shorter than its
// three fields), "too many TLSA records in DNS response".
VResult<VPublishedTLSA> ParseDNSTLSAResponse(std::span<const std::uint8_t> response);
