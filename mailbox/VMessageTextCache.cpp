/*
 * Caches texts derived from messages, keyed by UID and kind, with a count bound and a byte bound.
 * keep counts every inserted size in bytes_, and replacing or forgetting an entry subtracts its
 * size, so bytes_ always equals the sum of the stored sizes. When a bound would be crossed, the
 * whole cache is emptied instead of evicting single entries. release and restore move the map out
 * and back in whole.
 */
#include "mailbox/VMessageTextCache.h"

#include <utility>

// The UID is read as an unsigned 32-bit value, so negative and INT32_MAX UIDs get distinct keys.
// The kind fills the low byte, so UID 7 with kBodyStructure (2) gives 0x702.
std::uint64_t VMessageTextCache::Key(std::int32_t uid, Kind kind) {
  return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(uid)) << 8) |
         static_cast<std::uint64_t>(kind);
}

std::optional<std::string> VMessageTextCache::find(std::int32_t uid, Kind kind) const {
  std::lock_guard<std::mutex> guard(mutex_);
  const auto it = texts_.find(Key(uid, kind));
  if (it == texts_.end()) {
    return std::nullopt;
  }
  return it->second;
}

void VMessageTextCache::keep(std::int32_t uid, Kind kind, std::string text) {
  if (text.size() > kTextMax) {
    return;
  }
  std::lock_guard<std::mutex> guard(mutex_);
  const auto old = texts_.find(Key(uid, kind));
  if (old != texts_.end()) {
    bytes_ -= old->second.size();
    texts_.erase(old);
  }
  // Suppose 16 texts of kTextMax already fill kBytesMax exactly: one more byte from a 17th text
  // empties the cache first. An existing entry for the same key was subtracted above, so rewriting
  // it does not clear the cache.
  if (texts_.size() >= kTextsMax || bytes_ + text.size() > kBytesMax) {
    texts_.clear();
    bytes_ = 0;
  }
  bytes_ += text.size();
  texts_.emplace(Key(uid, kind), std::move(text));
}

// Removes all three kinds of each UID, and subtracts their sizes from the byte total.
void VMessageTextCache::forget(std::span<const std::int32_t> uids) {
  std::lock_guard<std::mutex> guard(mutex_);
  for (const std::int32_t uid : uids) {
    for (const Kind kind : {Kind::kEnvelope, Kind::kBody, Kind::kBodyStructure}) {
      const auto it = texts_.find(Key(uid, kind));
      if (it != texts_.end()) {
        bytes_ -= it->second.size();
        texts_.erase(it);
      }
    }
  }
}

VMessageTextCache::Contents VMessageTextCache::release() {
  std::lock_guard<std::mutex> guard(mutex_);
  Contents contents{std::move(texts_), bytes_};
  texts_.clear();
  bytes_ = 0;
  return contents;
}

void VMessageTextCache::restore(Contents contents) {
  std::lock_guard<std::mutex> guard(mutex_);
  texts_ = std::move(contents.texts);
  bytes_ = contents.bytes;
}
