// The MTA-STS policy text and its id.

#include "accounts/VMTASTSPolicy.h"

#include <algorithm>

#include "core/VUtilities_Text.h"
#include "crypto/VDigest.h"

namespace {

// Ten digest bytes give the twenty hex digits, since each byte adds two.
constexpr std::size_t kPolicyIdDigits = 20;

}  // namespace

std::string MTASTSPolicyText(VMTASTSMode mode, const std::vector<std::string>& mxHosts,
                             std::int64_t maxAgeSeconds) {
  std::string text = "version: STSv1\r\nmode: ";
  // The mode's enum value indexes the names, so kNone, kTesting and kEnforce (0, 1, 2) give
  // "none", "testing" and "enforce".
  text += kMTASTSModeNames[static_cast<std::size_t>(mode)];
  text += "\r\n";
  std::vector<std::string> named;
  for (const std::string& host : mxHosts) {
    std::string lower = LowerCased(host);
    // Duplicates are compared after lowering, so {"Mail.Example.COM", "mail.example.com"} gives
    // one "mx:" line, where the host first appears; empty names give none.
    if (!lower.empty() && std::find(named.begin(), named.end(), lower) == named.end()) {
      text += "mx: " + lower + "\r\n";
      named.push_back(std::move(lower));
    }
  }
  text += "max_age: " + std::to_string(maxAgeSeconds) + "\r\n";
  return text;
}

std::string MTASTSPolicyId(std::string_view policyText) {
  static constexpr char kHexDigits[] = "0123456789abcdef";
  const std::string digest = VSHA256::Of(policyText);
  std::string id;
  // The digest is taken as raw bytes, each written as two lower-case hex digits.
  for (const char byte : digest) {
    if (id.size() >= kPolicyIdDigits) {
      break;
    }
    const auto value = static_cast<unsigned char>(byte);
    // A byte 0xe3 gives 'e' from its high four bits, then '3' from its low four.
    id.push_back(kHexDigits[value >> 4]);
    id.push_back(kHexDigits[value & 0x0F]);
  }
  return id;
}
