// The memo of the "_mta-sts" TXT answers.

#include "mailauth/VMTASTSRecordMemo.h"

namespace {

// The resolver's text for a name that does not exist (VDNR::searchTXTRecords).
constexpr std::string_view kNameUnknown = "host name is unknown";

// An answer the name servers gave, as opposed to a failure to get one.
bool IsAnswer(const VResult<std::vector<std::string>>& found) {
  return found.ok() || found.status().text() == kNameUnknown;
}

}  // namespace

VResult<std::vector<std::string>> VMTASTSRecordMemo::lookUp(std::string_view name) {
  const std::int64_t now = clock_();
  {
    std::lock_guard<std::mutex> guard(lock_);
    const auto known = answers_.find(name);
    if (known != answers_.end() && now >= known->second.at &&
        now - known->second.at < kKeepSeconds) {
      return known->second.records;
    }
  }
  VResult<std::vector<std::string>> found = lookup_(name);
  if (!IsAnswer(found)) {
    return found;
  }
  std::lock_guard<std::mutex> guard(lock_);
  if (answers_.size() >= kNamesMax && answers_.find(name) == answers_.end()) {
    // Past the bound the stale answers go first, else all: a memo, not a store.
    std::erase_if(answers_,
                  [now](const auto& entry) { return now - entry.second.at >= kKeepSeconds; });
    if (answers_.size() >= kNamesMax) {
      answers_.clear();
    }
  }
  answers_[std::string(name)] = Answer{now, found};
  return found;
}
