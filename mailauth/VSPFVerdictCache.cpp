/*
 * Keeps SPF verdicts in a list ordered by store time, with a map from (client, lowercased domain,
 * HELO) key to each entry's list position, so lookup, replacement and eviction each take one map
 * search. find drops an expired entry when it meets it, and declines an entry whose verdict used
 * the local-part if the sender's local-part differs. store first replaces any entry with the same
 * key, then evicts from the front until there is room. Keys and local-parts are computed before
 * mutex_ is taken.
 */
#include "mailauth/VSPFVerdictCache.h"

#include <algorithm>
#include <cctype>

namespace {

std::string Lower(std::string text) {
  for (char& c : text) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return text;
}

}  // namespace

VSPFVerdictCache::VSPFVerdictCache(std::size_t capacity, std::chrono::seconds lifetime, Clock clock)
    : capacity_(std::max<std::size_t>(capacity, 1)), lifetime_(lifetime), clock_(std::move(clock)) {
  if (!clock_) {
    clock_ = [] { return std::chrono::steady_clock::now(); };
  }
}

VSPFVerdictCache& VSPFVerdictCache::Shared() {
  static VSPFVerdictCache* shared =  // never destroyed: sessions may still run during exit
      new VSPFVerdictCache(kSharedCapacity, kSharedLifetime);
  return *shared;
}

VSPFVerdictCache::Key VSPFVerdictCache::KeyOf(std::string_view ip, std::string_view helo,
                                              std::string_view mailFrom) {
  return {std::string(ip), Lower(VSPFCheck::IdentityOf(helo, mailFrom).domain), std::string(helo)};
}

std::string VSPFVerdictCache::LocalPartOf(std::string_view mailFrom) {
  const std::string sender = VSPFCheck::IdentityOf("", mailFrom).sender;
  return sender.substr(0, sender.rfind('@'));
}

std::optional<VSPFCheck::Verdict> VSPFVerdictCache::find(std::string_view ip, std::string_view helo,
                                                         std::string_view mailFrom) {
  const Key key = KeyOf(ip, helo, mailFrom);
  std::lock_guard<std::mutex> guard(mutex_);
  const auto found = positions_.find(key);
  if (found == positions_.end()) {
    return std::nullopt;
  }
  const Entry& entry = *found->second;
  // At exactly `expires` the entry is already gone: with a 300 s lifetime it is found at 299 s but
  // not at 300 s.
  if (clock_() >= entry.expires) {
    eraseLocked(found);
    return std::nullopt;
  }
  // A mismatch leaves the entry in place for its own local-part.
  if (entry.verdict.dependsOnLocalPart && entry.localPart != LocalPartOf(mailFrom)) {
    return std::nullopt;
  }
  return entry.verdict;
}

void VSPFVerdictCache::store(std::string_view ip, std::string_view helo, std::string_view mailFrom,
                             const VSPFCheck::Verdict& verdict) {
  const auto now = clock_();
  // With a 300 s lifetime, a temperror is kept 60 s.
  const std::chrono::seconds kept = verdict.result == VSPFResult::kTempError
                                        ? std::min(lifetime_, kTempErrorLifetime)
                                        : lifetime_;
  Entry entry{KeyOf(ip, helo, mailFrom), verdict,
              verdict.dependsOnLocalPart ? LocalPartOf(mailFrom) : std::string(), now + kept};
  std::lock_guard<std::mutex> guard(mutex_);
  // Removing the old entry puts the replacement at the back, so it counts as the newest.
  if (const auto old = positions_.find(entry.key); old != positions_.end()) {
    eraseLocked(old);
  }
  while (entries_.size() >= capacity_) {
    eraseLocked(positions_.find(entries_.front().key));
  }
  entries_.push_back(std::move(entry));
  // List iterators stay valid when other entries are erased, so the map can keep them.
  positions_.emplace(entries_.back().key, std::prev(entries_.end()));
}

std::size_t VSPFVerdictCache::size() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return entries_.size();
}

void VSPFVerdictCache::clear() {
  std::lock_guard<std::mutex> guard(mutex_);
  positions_.clear();
  entries_.clear();
}

// The caller must hold mutex_.
void VSPFVerdictCache::eraseLocked(std::map<Key, std::list<Entry>::iterator>::iterator at) {
  entries_.erase(at->second);
  positions_.erase(at);
}
