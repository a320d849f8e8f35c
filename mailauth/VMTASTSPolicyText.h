#pragma once
// The texts a sending MTA reads for MTA-STS (RFC 8461): the "_mta-sts" TXT record, which
// carries the policy's id, and the policy file fetched from the domain's policy host, with
// the matching of MX host names against the policy's "mx" patterns. Pure: the lookups and the
// fetch are done by VMTASTSFetch.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/VStatus.h"

// The largest policy file taken (RFC 8461 3.3: 64 KB), and the largest max_age (about a year).
inline constexpr std::size_t kMTASTSPolicyMax = 64 * 1024;
inline constexpr std::int64_t kMTASTSMaxAgeMax = 31557600;
// The longest id of a TXT record (1 to 32 letters or digits).
inline constexpr std::size_t kMTASTSIdMax = 32;

enum class VMTASTSPolicyMode { kNone, kTesting, kEnforce };

// "none", "testing", "enforce".
std::string_view MTASTSPolicyModeName(VMTASTSPolicyMode mode);

struct VMTASTSPolicyInfo {
  VMTASTSPolicyMode mode = VMTASTSPolicyMode::kNone;
  std::vector<std::string> mxPatterns;  // lower case, without a final dot
  std::int64_t maxAge = 0;              // seconds, at most kMTASTSMaxAgeMax
  std::vector<std::string> lines;       // the policy's lines as read (for the TLS reports)

  // Whether the MX host `host` matches one of the patterns.
  bool allowsMX(std::string_view host) const;
};

// The id of the one "v=STSv1" record among a name's TXT records: nullopt when there is none;
// an error when there are several or the one has no valid id (RFC 8461 3.1: the sender then
// acts as if the domain had no record). Records of other kinds are ignored.
VResult<std::optional<std::string>> MTASTSRecordId(const std::vector<std::string>& records);

// The policy in `text` (lines ended by CRLF or LF; unknown keys ignored), or why it is not
// one: too large, no "version: STSv1", a missing or unknown mode, a missing or bad max_age,
// a bad mx pattern, no mx pattern in mode testing or enforce, a key given twice.
VResult<VMTASTSPolicyInfo> ParseMTASTSPolicy(std::string_view text);

// Whether the MX host name `host` matches `pattern`: equal (letter case and a final dot
// ignored), or for "*.example.com" exactly one more label to the left.
bool MTASTSPatternMatches(std::string_view pattern, std::string_view host);
