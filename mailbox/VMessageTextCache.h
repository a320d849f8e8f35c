#pragma once
// VMessageTextCache: texts made from a message that clients ask for again and again (its IMAP
// ENVELOPE, BODY and BODYSTRUCTURE), kept by UID, so that a client that lists a large mailbox
// does not have every header read and parsed anew. A message's text never changes under its
// UID, so an entry stays right until the message is removed.
//
// Threads: any; one mutex inside, held only for a lookup or an insertion.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>

class VMessageTextCache {
 public:
  enum class Kind : std::uint8_t { kEnvelope, kBody, kBodyStructure };
  // Bound the memory of one mailbox's cache: past this many texts, or this many bytes of
  // them, it starts again empty. A text larger than kTextMax is not kept at all (it is rare,
  // and keeping it would empty the cache for the sake of one message).
  static constexpr std::size_t kTextsMax = 200000;
  static constexpr std::size_t kBytesMax = 16 * 1024 * 1024;
  static constexpr std::size_t kTextMax = 1024 * 1024;

  // Everything the cache holds, to keep it beyond the mailbox's close (VClosedMailboxCache).
  struct Contents {
    std::unordered_map<std::uint64_t, std::string> texts;
    std::size_t bytes = 0;
  };

  std::optional<std::string> find(std::int32_t uid, Kind kind) const;
  void keep(std::int32_t uid, Kind kind, std::string text);
  // Drops every text of these messages (they were removed).
  void forget(std::span<const std::int32_t> uids);
  // Hands over everything, leaving the cache empty; and takes such contents back in place of
  // what it holds.
  Contents release();
  void restore(Contents contents);

 private:
  static std::uint64_t Key(std::int32_t uid, Kind kind);

  mutable std::mutex mutex_;
  std::unordered_map<std::uint64_t, std::string> texts_;  // guarded by mutex_
  std::size_t bytes_ = 0;                                 // of texts_, guarded by mutex_
};
