#include "mailbox/VClosedMailboxCache.h"

#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <utility>

#include "core/VLog.h"

namespace {

std::int64_t Nanos(const struct timespec& time) {
  return static_cast<std::int64_t>(time.tv_sec) * 1000000000 + time.tv_nsec;
}

VClosedMailboxCache::VFileIdentity IdentityOfStat(const struct stat& info) {
  VClosedMailboxCache::VFileIdentity identity;
  identity.device = info.st_dev;
  identity.inode = info.st_ino;
  identity.size = static_cast<std::uint64_t>(info.st_size);
  identity.modifiedNanos = Nanos(info.st_mtim);
  identity.changedNanos = Nanos(info.st_ctim);
  return identity;
}

// Bookkeeping of a hash map node beside the text it holds, roughly.
constexpr std::size_t kTextEntryOverhead = 64;

}  // namespace

std::optional<VClosedMailboxCache::VFileIdentity> VClosedMailboxCache::IdentityOf(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    return std::nullopt;
  }
  return IdentityOfStat(info);
}

std::optional<VClosedMailboxCache::VFileIdentity> VClosedMailboxCache::IdentityOf(
    const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    return std::nullopt;
  }
  return IdentityOfStat(info);
}

std::int64_t VClosedMailboxCache::WallClockNanos() {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return Nanos(now);
}

bool VClosedMailboxCache::IsRacy(const VFileIdentity& identity, std::int64_t keptAtNanos) {
  // Every write of the text sets the modification time; the change time, which also moves
  // with a chmod or a backup tool's touch, only serves to see the old time written back.
  const bool coarse = identity.modifiedNanos % 1000000000 == 0;
  return identity.modifiedNanos + (coarse ? kCoarseGranuleNanos : kFineGranuleNanos) > keptAtNanos;
}

std::size_t VClosedMailboxCache::VState::bytes() const {
  return sizeof(VState) + messages.size() * sizeof(messageElement) + texts.bytes +
         texts.texts.size() * kTextEntryOverhead;
}

VClosedMailboxCache& VClosedMailboxCache::Shared() {
  // Never destroyed: a mailbox closed late in the process's exit still finds it.
  static VClosedMailboxCache* const cache = new VClosedMailboxCache;
  return *cache;
}

std::chrono::steady_clock::time_point VClosedMailboxCache::now() const {
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

void VClosedMailboxCache::keep(const std::string& path, VState state) {
  const std::size_t size = state.bytes();
  std::lock_guard<std::mutex> guard(mutex_);
  const auto keptAt = now();
  dropExpiredLocked(keptAt);
  if (auto old = findLocked(path); old != entries_.end()) {
    bytes_ -= old->bytes;
    entries_.erase(old);
  }
  if (timeMax_.count() == 0 || size > bytesMax_ || IsRacy(state.identity, state.keptAtNanos)) {
    return;
  }
  entries_.push_front(Entry{path, keptAt, std::move(state), size});
  bytes_ += size;
  dropOldestBeyondBoundsLocked();
}

std::optional<VClosedMailboxCache::VState> VClosedMailboxCache::take(const std::string& path) {
  std::lock_guard<std::mutex> guard(mutex_);
  dropExpiredLocked(now());
  const auto found = findLocked(path);
  if (found == entries_.end()) {
    return std::nullopt;
  }
  VState state = std::move(found->state);
  bytes_ -= found->bytes;
  entries_.erase(found);
  return state;
}

void VClosedMailboxCache::forgetUnder(std::string_view path) {
  while (!path.empty() && path.back() == '/') {
    path.remove_suffix(1);
  }
  std::lock_guard<std::mutex> guard(mutex_);
  for (auto it = entries_.begin(); it != entries_.end();) {
    const std::string_view entry = it->path;
    const bool below = entry.size() > path.size() && entry.substr(0, path.size()) == path &&
                       entry[path.size()] == '/';
    if (entry == path || below) {
      bytes_ -= it->bytes;
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
}

void VClosedMailboxCache::clear() {
  std::lock_guard<std::mutex> guard(mutex_);
  entries_.clear();
  bytes_ = 0;
}

void VClosedMailboxCache::setLimits(std::size_t bytes, std::chrono::seconds time) {
  std::lock_guard<std::mutex> guard(mutex_);
  bytesMax_ = bytes;
  timeMax_ = time;
  dropExpiredLocked(now());
  dropOldestBeyondBoundsLocked();
}

void VClosedMailboxCache::GetSettings(VSettings& settings) {
  VClosedMailboxCache& cache = Shared();
  std::lock_guard<std::mutex> guard(cache.mutex_);
  settings.addInt(static_cast<std::int64_t>(cache.bytesMax_), keyClosedMailboxCacheSize);
  settings.addTimeDelta(static_cast<std::int32_t>(cache.timeMax_.count()),
                        keyClosedMailboxCacheTime);
}

bool VClosedMailboxCache::SetSettings(const VSettings& settings) {
  VClosedMailboxCache& cache = Shared();
  std::int32_t bytes = 0;
  std::int32_t seconds = 0;
  {
    std::lock_guard<std::mutex> guard(cache.mutex_);
    bytes = static_cast<std::int32_t>(cache.bytesMax_);
    seconds = static_cast<std::int32_t>(cache.timeMax_.count());
  }
  // Each getter leaves its value alone when the key is missing.
  const bool valid = settings.getInt(bytes, ruleClosedMailboxCacheSize) &&
                     settings.getTimeDelta(seconds, ruleClosedMailboxCacheTime);
  if (!valid) {
    ServerLog(kLogCrashesOnly,
              "the closed mailbox cache settings are not valid; the previous ones are kept");
    return false;
  }
  cache.setLimits(static_cast<std::size_t>(bytes), std::chrono::seconds(seconds));
  return true;
}

std::size_t VClosedMailboxCache::entryCount() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return entries_.size();
}

std::size_t VClosedMailboxCache::bytes() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return bytes_;
}

std::uint64_t VClosedMailboxCache::reuses() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return reuses_;
}

void VClosedMailboxCache::countReuse() {
  std::lock_guard<std::mutex> guard(mutex_);
  ++reuses_;
}

void VClosedMailboxCache::setClockForTesting(
    std::function<std::chrono::steady_clock::time_point()> clock) {
  std::lock_guard<std::mutex> guard(mutex_);
  clock_ = std::move(clock);
}

void VClosedMailboxCache::dropExpiredLocked(std::chrono::steady_clock::time_point now) {
  // The oldest are at the back.
  while (!entries_.empty() && now - entries_.back().keptAt >= timeMax_) {
    bytes_ -= entries_.back().bytes;
    entries_.pop_back();
  }
}

void VClosedMailboxCache::dropOldestBeyondBoundsLocked() {
  while (!entries_.empty() && (entries_.size() > kEntriesMax || bytes_ > bytesMax_)) {
    bytes_ -= entries_.back().bytes;
    entries_.pop_back();
  }
}

std::list<VClosedMailboxCache::Entry>::iterator VClosedMailboxCache::findLocked(
    std::string_view path) {
  return std::find_if(entries_.begin(), entries_.end(),
                      [path](const Entry& entry) { return entry.path == path; });
}
