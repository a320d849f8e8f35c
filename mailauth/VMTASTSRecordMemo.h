#pragma once
// VMTASTSRecordMemo: the answers of the last minute to the "_mta-sts" TXT lookups. Every
// delivery channel asks for its domain's record; the resolver caches nothing, so without a
// caching resolver beside the server that is one query per channel, which costs more than
// delivering a small message. An answer (the records, none, or a name that does not exist)
// is kept for kKeepSeconds: a new policy id is then seen at most that much later, which
// RFC 8461's day-long max_age values dwarf. A failure (a time-out, a server failure) is not
// kept. Bounded by kNamesMax names; any thread.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/VStatus.h"

class VMTASTSRecordMemo {
 public:
  static constexpr std::int64_t kKeepSeconds = 60;
  static constexpr std::size_t kNamesMax = 4096;
  using Lookup = std::function<VResult<std::vector<std::string>>(std::string_view name)>;
  using Clock = std::function<std::int64_t()>;  // seconds

  VMTASTSRecordMemo(Lookup lookup, Clock clock)
      : lookup_(std::move(lookup)), clock_(std::move(clock)) {}

  // The TXT records of `name`, from the memo while its answer is fresh, else looked up.
  VResult<std::vector<std::string>> lookUp(std::string_view name);

 private:
  struct Answer {
    std::int64_t at = 0;
    VResult<std::vector<std::string>> records = std::vector<std::string>();
  };
  Lookup lookup_;
  Clock clock_;
  std::mutex lock_;                                     // a leaf: the lookup runs outside it
  std::map<std::string, Answer, std::less<>> answers_;  // guarded by lock_
};
