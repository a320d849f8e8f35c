#pragma once
// VMTASTSCache: the MTA-STS policies of recipient domains, as fetched, with the id their TXT
// record had and when they were fetched. A policy is used until its max_age has passed, even
// while its policy host cannot be reached (RFC 8461 5.1). The process-wide cache lives in
// memory and in one text file of the queue folder, "mta-sts-policies.txt", rewritten as a
// whole (a temporary file renamed over it) whenever a policy changes and read at start. Any
// thread.

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/VStatus.h"
#include "mailauth/VMTASTSPolicyText.h"

struct VMTASTSCachedPolicy {
  std::string domain;          // lower case
  std::string id;              // of the TXT record the policy was fetched for
  std::int64_t fetchTime = 0;  // seconds since 1970
  VMTASTSPolicyInfo policy;

  bool expired(std::int64_t now) const { return now >= fetchTime + policy.maxAge; }
};

class VMTASTSCache {
 public:
  static constexpr std::size_t kDefaultCapacity = 1000;
  static constexpr const char* tFileName = "mta-sts-policies.txt";

  explicit VMTASTSCache(std::size_t capacity = kDefaultCapacity) : capacity_(capacity) {}
  VMTASTSCache(const VMTASTSCache&) = delete;
  VMTASTSCache& operator=(const VMTASTSCache&) = delete;

  // The cache of the delivery channels.
  static VMTASTSCache& Shared();

  // The policy of `domain` unless none is kept or it has expired at `now`.
  std::optional<VMTASTSCachedPolicy> find(std::string_view domain, std::int64_t now) const;
  // Keeps `entry`, replacing the domain's old one; when full, the policy fetched longest ago
  // goes. Written to the file when one is set.
  void store(VMTASTSCachedPolicy entry);
  std::size_t size() const;

  // The file the cache is kept in; reads it (entries that do not parse are skipped, each with
  // a reason in `problems`). A missing file is an empty cache.
  VStatus open(const std::string& path, std::vector<std::string>* problems = nullptr);
  // Forgets the file and every policy (shutdown, tests).
  void close();

  // The file's text: for each policy a line "policy DOMAIN id=ID fetched=SECONDS
  // max_age=SECONDS", its lines each indented by two blanks, and "end". Pure.
  static std::string FormatFile(const std::vector<VMTASTSCachedPolicy>& entries);
  // The policies of such a text; an entry that is not whole or whose policy does not parse is
  // left out, with a reason in `problems`. Pure.
  static std::vector<VMTASTSCachedPolicy> ParseFile(std::string_view text,
                                                    std::vector<std::string>* problems);

 private:
  VStatus writeLocked() const;

  std::size_t capacity_;
  mutable std::mutex lock_;  // a leaf; held while the file is written
  std::map<std::string, VMTASTSCachedPolicy, std::less<>> entries_;
  std::string path_;  // empty: memory only
};
