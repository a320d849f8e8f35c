// The MTA-STS policy cache in memory and its file in the queue folder.

#include "mailauth/VMTASTSCache.h"

#include <algorithm>

#include "core/VFiles.h"
#include "core/VUtilities_Number.h"
#include "core/VUtilities_Text.h"

namespace {

constexpr std::string_view kEntryStart = "policy ";
constexpr std::string_view kEntryEnd = "end";
constexpr std::string_view kIndent = "  ";
// A policy of 64 KB in a full cache would make a file of 64 MB: far beyond what real
// policies (a few hundred bytes) need, but reading is bounded all the same.
constexpr std::size_t kFileMax = 16 * 1024 * 1024;

// The value of "name=value" among the header's words, or nullopt.
std::optional<std::string_view> HeaderValue(std::string_view header, std::string_view name) {
  while (!header.empty()) {
    const std::size_t end = std::min(header.find(' '), header.size());
    const std::string_view word = header.substr(0, end);
    header.remove_prefix(std::min(end + 1, header.size()));
    if (word.size() > name.size() && word.starts_with(name) && word[name.size()] == '=') {
      return word.substr(name.size() + 1);
    }
  }
  return std::nullopt;
}

std::optional<std::int64_t> Seconds(std::optional<std::string_view> text) {
  if (!text || text->empty() || text->size() > 18 ||
      !std::all_of(text->begin(), text->end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  return StringToNum(*text);
}

// One entry from its header (after "policy ") and its lines.
VResult<VMTASTSCachedPolicy> ParseEntry(std::string_view header, const std::string& text) {
  const std::string_view domain = header.substr(0, header.find(' '));
  const std::optional<std::string_view> id = HeaderValue(header, "id");
  const std::optional<std::int64_t> fetched = Seconds(HeaderValue(header, "fetched"));
  if (domain.empty() || !id || id->empty() || id->size() > kMTASTSIdMax || !fetched) {
    return VStatus::Error("bad policy line: policy " + std::string(header));
  }
  VResult<VMTASTSPolicyInfo> policy = ParseMTASTSPolicy(text);
  if (!policy.ok()) {
    return VStatus::Error(std::string(domain) + ": " + policy.status().text());
  }
  return VMTASTSCachedPolicy{LowerCased(domain), std::string(*id), *fetched,
                             std::move(policy.value())};
}

}  // namespace

VMTASTSCache& VMTASTSCache::Shared() {
  static VMTASTSCache cache;
  return cache;
}

std::optional<VMTASTSCachedPolicy> VMTASTSCache::find(std::string_view domain,
                                                      std::int64_t now) const {
  std::lock_guard<std::mutex> guard(lock_);
  const auto found = entries_.find(LowerCased(domain));
  if (found == entries_.end() || found->second.expired(now)) {
    return std::nullopt;
  }
  return found->second;
}

void VMTASTSCache::store(VMTASTSCachedPolicy entry) {
  std::lock_guard<std::mutex> guard(lock_);
  entry.domain = LowerCased(entry.domain);
  entries_.erase(entry.domain);
  while (!entries_.empty() && entries_.size() >= capacity_) {
    const auto oldest = std::min_element(
        entries_.begin(), entries_.end(),
        [](const auto& a, const auto& b) { return a.second.fetchTime < b.second.fetchTime; });
    entries_.erase(oldest);
  }
  const std::string domain = entry.domain;
  entries_.emplace(domain, std::move(entry));
  (void)writeLocked();
}

std::size_t VMTASTSCache::size() const {
  std::lock_guard<std::mutex> guard(lock_);
  return entries_.size();
}

VStatus VMTASTSCache::open(const std::string& path, std::vector<std::string>* problems) {
  std::lock_guard<std::mutex> guard(lock_);
  path_ = path;
  entries_.clear();
  if (!FileExists(path)) {
    return VStatus::OK();
  }
  VResult<std::string> text = LoadWholeFile(path, kFileMax);
  if (!text.ok()) {
    return text.status();
  }
  for (VMTASTSCachedPolicy& entry : ParseFile(text.value(), problems)) {
    if (entries_.size() < capacity_) {
      const std::string domain = entry.domain;
      entries_.insert_or_assign(domain, std::move(entry));
    }
  }
  return VStatus::OK();
}

void VMTASTSCache::close() {
  std::lock_guard<std::mutex> guard(lock_);
  path_.clear();
  entries_.clear();
}

VStatus VMTASTSCache::writeLocked() const {
  if (path_.empty()) {
    return VStatus::OK();
  }
  std::vector<VMTASTSCachedPolicy> entries;
  entries.reserve(entries_.size());
  for (const auto& [domain, entry] : entries_) {
    entries.push_back(entry);
  }
  return WriteFileAtomically(path_, FormatFile(entries));
}

std::string VMTASTSCache::FormatFile(const std::vector<VMTASTSCachedPolicy>& entries) {
  std::string text = "# MTA-STS policies of recipient domains, kept by the delivery channels\n";
  for (const VMTASTSCachedPolicy& entry : entries) {
    text += std::string(kEntryStart) + entry.domain + " id=" + entry.id +
            " fetched=" + std::to_string(entry.fetchTime) +
            " max_age=" + std::to_string(entry.policy.maxAge) + "\n";
    for (const std::string& line : entry.policy.lines) {
      text += std::string(kIndent) + line + "\n";
    }
    text += std::string(kEntryEnd) + "\n";
  }
  return text;
}

std::vector<VMTASTSCachedPolicy> VMTASTSCache::ParseFile(std::string_view text,
                                                         std::vector<std::string>* problems) {
  std::vector<VMTASTSCachedPolicy> entries;
  auto problem = [problems](std::string why) {
    if (problems != nullptr) {
      problems->push_back(std::move(why));
    }
  };
  std::optional<std::string_view> header;  // of the entry being read
  std::string policyText;
  while (!text.empty()) {
    const std::size_t end = std::min(text.find('\n'), text.size());
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(std::min(end + 1, text.size()));
    if (header && line.starts_with(kIndent)) {
      policyText.append(line.substr(kIndent.size())).push_back('\n');
    } else if (header && line == kEntryEnd) {
      VResult<VMTASTSCachedPolicy> entry = ParseEntry(*header, policyText);
      if (entry.ok()) {
        entries.push_back(std::move(entry.value()));
      } else {
        problem(entry.status().text());
      }
      header.reset();
    } else if (line.starts_with(kEntryStart)) {
      if (header) {
        problem("policy without its end: policy " + std::string(*header));
      }
      header = line.substr(kEntryStart.size());
      policyText.clear();
    } else if (!line.empty() && !line.starts_with('#')) {
      problem("line outside a policy: " + std::string(line.substr(0, 80)));
    }
  }
  if (header) {
    problem("policy without its end: policy " + std::string(*header));
  }
  return entries;
}
