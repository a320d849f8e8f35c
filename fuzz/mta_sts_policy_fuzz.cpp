// MTA-STS texts come from strangers: the "_mta-sts" TXT record from their DNS, the policy from
// their web server, and the cache file holds what was read from both. Any text read as a
// record gives an id within its limits or an error; a policy read keeps its ranges; and a
// policy written to the cache file reads back the same.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/VFuzzCheck.h"
#include "mailauth/VMTASTSCache.h"
#include "mailauth/VMTASTSPolicyText.h"

namespace {

void CheckRecord(std::string_view text) {
  const VResult<std::optional<std::string>> id = MTASTSRecordId({std::string(text)});
  if (id.ok() && id.value()) {
    FuzzCheck(!id.value()->empty() && id.value()->size() <= kMTASTSIdMax, "id out of bounds", text);
  }
}

void CheckPolicy(std::string_view text) {
  const VResult<VMTASTSPolicyInfo> parsed = ParseMTASTSPolicy(text);
  if (!parsed.ok()) {
    FuzzCheck(!parsed.status().text().empty(), "an error without a text", text);
    return;
  }
  const VMTASTSPolicyInfo& policy = parsed.value();
  FuzzCheck(policy.maxAge >= 0 && policy.maxAge <= kMTASTSMaxAgeMax, "max_age out of range", text);
  FuzzCheck(policy.mode == VMTASTSPolicyMode::kNone || !policy.mxPatterns.empty(),
            "an enforcing policy without mx", text);
  for (const std::string& pattern : policy.mxPatterns) {
    const std::string_view host = std::string_view(pattern).starts_with("*.")
                                      ? std::string_view(pattern).substr(2)
                                      : std::string_view(pattern);
    FuzzCheck(!pattern.starts_with("*.") || MTASTSPatternMatches(pattern, "a." + std::string(host)),
              "a wildcard that takes no label", text);
    FuzzCheck(!MTASTSPatternMatches(pattern, "a.b." + std::string(host)),
              "a pattern that takes two labels", text);
  }
  const std::string file =
      VMTASTSCache::FormatFile({VMTASTSCachedPolicy{"example.com", "id1", 5, policy}});
  std::vector<std::string> problems;
  const std::vector<VMTASTSCachedPolicy> back = VMTASTSCache::ParseFile(file, &problems);
  FuzzCheck(back.size() == 1 && problems.empty(), "a cached policy that does not read back", text);
  if (back.size() == 1) {
    FuzzCheck(back.front().policy.lines == policy.lines &&
                  back.front().policy.mode == policy.mode &&
                  back.front().policy.mxPatterns == policy.mxPatterns &&
                  back.front().policy.maxAge == policy.maxAge,
              "a cached policy that reads back otherwise", text);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  CheckRecord(text);
  CheckPolicy(text);
  std::vector<std::string> problems;
  (void)VMTASTSCache::ParseFile(text, &problems);
  return 0;
}
