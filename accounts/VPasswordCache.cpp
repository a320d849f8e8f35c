/*
 * Maps a keyed hash of (account entry, stored hash, password) to an expiry time and the account
 * entry. Contains finds a name and erases it if it has expired; Add stores it for kLifetime,
 * pruning expired entries or emptying the table once it is full; Forget erases every name of one
 * account entry. The hash is computed before the one mutex is taken, and every map access happens
 * under it. The Cache and its 32-byte random key are made on first use and never freed.
 */
#include "accounts/VPasswordCache.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <stdexcept>
#include <unordered_map>

#include "crypto/VDigest.h"

namespace {

// Each entry keeps its account entry so Forget can find all of that account's names without any
// password.
struct CacheEntry {
  VPasswordCache::Clock::time_point expires;
  std::string entry;  // the account entry, to forget its entries on a change
};

struct Cache {
  std::mutex mutex;  // a leaf
  std::unordered_map<std::string, CacheEntry> entries;
  std::string key;  // the HMAC key: random, made once, never written anywhere
};

Cache& TheCache() {
  // A function-local static is set up once even when threads call at the same time, so there is
  // only ever one key; if the initializer throws, the next call tries again.
  static Cache* cache = [] {
    auto* made = new Cache;
    made->key.resize(32);
    std::size_t filled = 0;
    // getrandom may return fewer bytes than asked, or fail with EINTR when a signal arrives, so it
    // is called until all 32 bytes are filled.
    while (filled < made->key.size()) {
      const ssize_t got = ::getrandom(made->key.data() + filled, made->key.size() - filled, 0);
      if (got < 0) {
        if (errno == EINTR) {
          continue;
        }
        throw std::runtime_error("no random source for the password cache");
      }
      filled += static_cast<std::size_t>(got);
    }
    return made;
  }();
  return *cache;
}

// The entry's name: a keyed hash of the three texts, each with its length, so no two triples
// of texts give the same input.
std::string EntryName(const Cache& cache, std::string_view entry, std::string_view storedHash,
                      std::string_view password) {
  std::string input;
  for (const std::string_view part : {entry, storedHash, password}) {
    // Length prefixes keep the triples apart: ("ab", "c", "") gives "2:ab1:c0:" while ("a", "bc",
    // "") gives "1:a2:bc0:".
    input += std::to_string(part.size());
    input += ':';
    input += part;
  }
  std::string name = HMACSHA256(cache.key, input);
  // The input holds the password in clear; it is overwritten once the hash has been taken.
  std::fill(input.begin(), input.end(), '\0');
  return name;
}

}  // namespace

bool VPasswordCache::Contains(std::string_view entry, std::string_view storedHash,
                              std::string_view password, Clock::time_point now) {
  Cache& cache = TheCache();
  // The HMAC is computed before the lock, so the lock is held only for the map.
  const std::string name = EntryName(cache, entry, storedHash, password);
  std::lock_guard<std::mutex> guard(cache.mutex);
  const auto found = cache.entries.find(name);
  if (found == cache.entries.end()) {
    return false;
  }
  // An entry whose expiry equals `now` counts as expired; a hit found expired is erased at once.
  if (found->second.expires <= now) {
    cache.entries.erase(found);
    return false;
  }
  return true;
}

void VPasswordCache::Add(std::string_view entry, std::string_view storedHash,
                         std::string_view password, Clock::time_point now) {
  Cache& cache = TheCache();
  const std::string name = EntryName(cache, entry, storedHash, password);
  std::lock_guard<std::mutex> guard(cache.mutex);
  // A full table first loses its expired entries. If all 10000 are still fresh, it is emptied, and
  // the new entry then makes its size 1.
  if (cache.entries.size() >= kEntriesMax) {
    std::erase_if(cache.entries, [now](const auto& item) { return item.second.expires <= now; });
    if (cache.entries.size() >= kEntriesMax) {
      cache.entries.clear();  // a flood of distinct logins: start again rather than grow
    }
  }
  // Assigning through operator[] replaces an existing entry for the same name, so a repeated Add
  // renews its expiry.
  cache.entries[name] = CacheEntry{now + kLifetime, std::string(entry)};
}

void VPasswordCache::Forget(std::string_view entry) {
  Cache& cache = TheCache();
  std::lock_guard<std::mutex> guard(cache.mutex);
  // Scans every entry, since names are keyed hashes that cannot be matched to an account.
  std::erase_if(cache.entries, [entry](const auto& item) { return item.second.entry == entry; });
}

void VPasswordCache::Clear() {
  Cache& cache = TheCache();
  std::lock_guard<std::mutex> guard(cache.mutex);
  cache.entries.clear();
}

std::size_t VPasswordCache::Size() {
  Cache& cache = TheCache();
  std::lock_guard<std::mutex> guard(cache.mutex);
  return cache.entries.size();
}
