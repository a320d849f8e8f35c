#pragma once
// TSIG (RFC 8945): signing a DNS message with a key shared with the name server, and checking
// the signature of its answer. The HMAC comes from crypto/VDigest; the rest is pure (the time
// is passed in), so that signing can be compared with known bytes and checking tried on
// altered answers. Used by VDNSUpdate on the thread of the caller.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/VStatus.h"

enum class VTSIGAlgorithm { kHMACSHA1, kHMACSHA256, kHMACSHA512 };

// The algorithm's name as keys and settings give it: "hmac-sha256".
std::string_view TSIGAlgorithmName(VTSIGAlgorithm algorithm);
// The algorithm of a name, letter case aside, with or without a trailing dot; none for any
// other (hmac-md5 and the truncated forms are not offered).
std::optional<VTSIGAlgorithm> TSIGAlgorithmNamed(std::string_view name);

// A key shared with the name server. The secret is the decoded bytes; nothing prints it.
struct VTSIGKey {
  std::string name;  // a host name, without a trailing dot
  VTSIGAlgorithm algorithm = VTSIGAlgorithm::kHMACSHA256;
  std::string secret;
};

// The seconds a signature's time may differ from the checker's clock (RFC 8945 recommends 300).
inline constexpr std::uint16_t kTSIGFudge = 300;

// Signs `message` (a whole DNS message without a TSIG record): appends the TSIG record and
// counts it in ARCOUNT. `timeSigned` is seconds since 1970. Returns the MAC, which the check of
// the answer needs; "bad host name" for a key name that cannot be sent.
VResult<std::string> SignDNSMessage(std::vector<std::uint8_t>& message, const VTSIGKey& key,
                                    std::uint64_t timeSigned, std::uint16_t fudge = kTSIGFudge);

// What the TSIG record of an answer said, for the caller's error text.
struct VTSIGVerdict {
  VStatus status = VStatus::OK();
  // The TSIG error code of the answer's record (BADSIG, BADKEY, BADTIME...), 0 when none or
  // when the record is missing.
  std::uint16_t error = 0;
};

// Checks the TSIG record that must end `response`, the answer to a request signed with `key`
// whose MAC was `requestMAC`, at time `now`. OK only when the record is there, names the key
// and its algorithm, its MAC (over the request's MAC, the answer without the record, and the
// record's variables) is right, its error field is 0 and its time lies within its fudge of
// `now`. Errors, none of them naming the secret: "the answer is not signed", "the answer is
// signed with another key", "the answer's signature is wrong", "the answer was signed at a
// time outside the fudge", or the text of the record's error code (BADSIG, BADKEY: the
// server could not check the request; BADTIME: the clocks differ), with `error` set.
VTSIGVerdict VerifyDNSResponse(std::span<const std::uint8_t> response, const VTSIGKey& key,
                               std::string_view requestMAC, std::uint64_t now);
