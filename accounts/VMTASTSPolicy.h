#pragma once
// The MTA-STS policy (RFC 8461) a hosted domain publishes at
// https://mta-sts.DOMAIN/.well-known/mta-sts.txt, and the id its "_mta-sts.DOMAIN" TXT record
// carries. Pure: the domain's mode, the MX hosts and the max_age come from the caller
// (VDomain::mtaSTSPolicy, accounts/VDomain_DNS.cpp).

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// "MTASTSMode" of a domain; the order is that of kMTASTSModeNames.
enum class VMTASTSMode { kNone = 0, kTesting, kEnforce };
inline constexpr std::array<const char*, 3> kMTASTSModeNames = {"none", "testing", "enforce"};

// The path senders fetch the policy from, on the host "mta-sts.DOMAIN".
inline constexpr std::string_view kMTASTSPolicyPath = "/.well-known/mta-sts.txt";
inline constexpr std::string_view kMTASTSHostPrefix = "mta-sts.";

// "version: STSv1", "mode: MODE", one "mx: HOST" per host (lower case, duplicates once, in the
// order given) and "max_age: SECONDS", each line ended by CRLF.
std::string MTASTSPolicyText(VMTASTSMode mode, const std::vector<std::string>& mxHosts,
                             std::int64_t maxAgeSeconds);

// The policy's id: the first 20 hex digits of the SHA-256 of its text, so it changes exactly
// when the text does and senders fetch the policy again.
std::string MTASTSPolicyId(std::string_view policyText);
