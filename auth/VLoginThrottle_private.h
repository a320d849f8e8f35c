#pragma once
// The login throttle's records: the failures of one key (an address, an address and an
// account, an account) in the window that began with the first of them, in a table of bounded
// size that lets go of the oldest window first. Only VLoginThrottle's files include this; the
// caller holds the throttle's lock.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <list>
#include <string>
#include <unordered_map>
#include <utility>

#include "core/VIPAddress.h"

namespace loginthrottle {

using TimePoint = std::chrono::steady_clock::time_point;

struct Record {
  TimePoint windowStart;
  std::int32_t failures = 0;
  std::int32_t loggedLevel = 0;  // the highest throttling of this window logged so far
  TimePoint lastTurn;            // a slowed account: the turn last given out
};

// A record whose window begins at `now`, with nothing counted yet.
inline Record FreshRecord(TimePoint now) {
  Record record;
  record.windowStart = now;
  return record;
}

// An address (its limitGroup) and an account name, as one key.
struct AddressAndAccount {
  VIPAddress address;
  std::string account;
  bool operator==(const AddressAndAccount&) const = default;
  struct Hash {
    std::size_t operator()(const AddressAndAccount& key) const {
      return VIPAddress::Hash()(key.address) * 31 + std::hash<std::string>()(key.account);
    }
  };
};

// Records by key, with their keys in the order their windows began, so that a flood of new
// keys (addresses of many IPv6 networks, made-up user names) pushes out the oldest windows
// one by one, never everything at once, at a constant cost per key.
template <typename Key, typename Hash = std::hash<Key>>
class RecordTable {
 public:
  explicit RecordTable(std::size_t capacity) : capacity_(capacity) {}

  // The record of `key` while its window lasts; null when there is none or it has ended.
  Record* live(const Key& key, TimePoint now, std::chrono::seconds window) {
    const auto found = entries_.find(key);
    if (found == entries_.end()) {
      return nullptr;
    }
    if (now - found->second.record.windowStart >= window) {
      erase(found);
      return nullptr;
    }
    return &found->second.record;
  }

  // The record of `key` for a failure at `now`, its window begun anew when the old one
  // ended; makes room when the table is full.
  Record& current(const Key& key, TimePoint now, std::chrono::seconds window) {
    auto found = entries_.find(key);
    if (found == entries_.end()) {
      makeRoom(now, window);
      order_.push_back(key);
      found = entries_.emplace(key, Entry{FreshRecord(now), std::prev(order_.end())}).first;
    } else if (now - found->second.record.windowStart >= window) {
      found->second.record = FreshRecord(now);
      order_.splice(order_.end(), order_, found->second.place);
    }
    return found->second.record;
  }

  std::size_t size() const { return entries_.size(); }
  void clear() {
    entries_.clear();
    order_.clear();
  }

 private:
  struct Entry {
    Record record;
    typename std::list<Key>::iterator place;  // in order_
  };
  using Map = std::unordered_map<Key, Entry, Hash>;

  void erase(typename Map::iterator at) {
    order_.erase(at->second.place);
    entries_.erase(at);
  }

  // Ended windows go from the front; if none has ended, the oldest goes all the same.
  void makeRoom(TimePoint now, std::chrono::seconds window) {
    while (!order_.empty()) {
      const auto oldest = entries_.find(order_.front());
      const bool ended = now - oldest->second.record.windowStart >= window;
      if (!ended && entries_.size() < capacity_) {
        return;
      }
      erase(oldest);
    }
  }

  std::size_t capacity_;
  Map entries_;
  std::list<Key> order_;  // oldest window first
};

}  // namespace loginthrottle
