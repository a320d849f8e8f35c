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
  // Bounds the memory of one mailbox's cache: past this many texts it starts again empty.
  static constexpr std::size_t kTextsMax = 200000;

  std::optional<std::string> find(std::int32_t uid, Kind kind) const;
  void keep(std::int32_t uid, Kind kind, std::string text);
  // Drops every text of these messages (they were removed).
  void forget(std::span<const std::int32_t> uids);

 private:
  static std::uint64_t Key(std::int32_t uid, Kind kind);

  mutable std::mutex mutex_;
  std::unordered_map<std::uint64_t, std::string> texts_;  // guarded by mutex_
};
