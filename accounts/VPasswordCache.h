#pragma once
// VPasswordCache: the recent successful password checks, so a client that logs in again and
// again (IMAP clients reconnect for every IDLE) costs one slow hash per few minutes, not one
// per login. An entry is a keyed hash (HMAC-SHA-256 under a random key made at start) of the
// account entry, the stored hash and the password: it holds no password, a wrong password
// never finds an entry, and an entry of a stored hash that changed is never found again.
// Changing a password also forgets the account's entries at once.
//
// One process-wide table under one leaf lock, held for a lookup or an insertion only, never
// while a password is hashed. Any thread.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

class VPasswordCache {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kLifetime{300};
  static constexpr std::size_t kEntriesMax = 10000;

  // Whether `password` was found right for `storedHash` of the account `entry` less than
  // kLifetime ago (at `now`).
  static bool Contains(std::string_view entry, std::string_view storedHash,
                       std::string_view password, Clock::time_point now = Clock::now());
  // Records a successful check.
  static void Add(std::string_view entry, std::string_view storedHash, std::string_view password,
                  Clock::time_point now = Clock::now());
  // Forgets every entry of the account `entry` (its password changed, or it was removed).
  static void Forget(std::string_view entry);
  // Forgets everything (tests).
  static void Clear();
  static std::size_t Size();
};
