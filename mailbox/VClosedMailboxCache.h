#pragma once
// VClosedMailboxCache: what a text mailbox learned about its file while it was open (the
// parsed message table and the ENVELOPE/BODY/BODYSTRUCTURE texts of its VMessageTextCache),
// kept for a while after its last session closed it, so that the next session does not read
// and parse the whole file again and rebuild every text.
//
// An entry is keyed by the mailbox file's path and holds no descriptor and no lock: other
// programs may write the file as if the server had closed it. It carries the file's identity
// as the server left it (device, inode, size, modification and change times with their
// nanoseconds); a reopen takes the entry only when the file still has that identity, and parses
// the file anew otherwise. Stores made through the server (local delivery, APPEND) open the
// mailbox, so a session that parsed it takes the entry, changes it and leaves a new one (unless
// it closes within a timestamp granule of its last write, see IsRacy); a delivery that never
// parsed leaves the old entry, which its changed identity then voids. Removing or renaming a
// mailbox, a folder, an account or a domain drops the entries of the paths it touched.
//
// Bounds: at most kEntriesMax entries and "ClosedMailboxCacheSize" bytes in all (the least
// recently closed go first), each for at most "ClosedMailboxCacheTime" seconds. Expired
// entries go whenever an entry is kept or taken.
//
// Threads: any; one mutex inside, held only for the list operations.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/VSettingRule.h"
#include "core/VSettings.h"
#include "mailbox/VMessageElement.h"
#include "mailbox/VMessageTextCache.h"

class VClosedMailboxCache {
 public:
  static constexpr const char* keyClosedMailboxCacheSize = "ClosedMailboxCacheSize";
  static constexpr const char* keyClosedMailboxCacheTime = "ClosedMailboxCacheTime";
  static constexpr std::int32_t kDefaultBytes = 64 * 1024 * 1024;
  static constexpr std::int32_t kDefaultSeconds = 600;
  static constexpr std::size_t kEntriesMax = 1000;
  static constexpr VSettingRule ruleClosedMailboxCacheSize =
      VSettingRule::Number(keyClosedMailboxCacheSize, 0, std::numeric_limits<std::int32_t>::max());
  static constexpr VSettingRule ruleClosedMailboxCacheTime =
      VSettingRule::Seconds(keyClosedMailboxCacheTime, 0, 86400);
  static constexpr VSettingRule settingRules[] = {ruleClosedMailboxCacheSize,
                                                  ruleClosedMailboxCacheTime};

  // What identifies the contents of a file without reading it. Change times cannot be set
  // by a program, so a rewrite that puts the old size and modification time back still shows.
  struct VFileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t modifiedNanos = 0;
    std::int64_t changedNanos = 0;
    bool operator==(const VFileIdentity&) const = default;
  };
  // The identity of an open file; none when it cannot be taken.
  static std::optional<VFileIdentity> IdentityOf(int fd);
  static std::optional<VFileIdentity> IdentityOf(const std::string& path);

  struct VState {
    VFileIdentity identity;
    // When it was kept, on the file times' clock (nanoseconds since 1970).
    std::int64_t keptAtNanos = 0;
    std::vector<messageElement> messages;
    std::int32_t lastUID = 0;
    std::uint64_t highestModSeq = 1;
    messageKeywords keywordsInFile = 0;
    VMessageTextCache::Contents texts;
    std::size_t bytes() const;
  };

  // The one cache of the process.
  static VClosedMailboxCache& Shared();

  // Keeps the state of the mailbox file `path`, replacing any older one, unless the cache
  // is switched off or the state alone is above its byte bound.
  void keep(const std::string& path, VState state);
  // The state kept for `path`, removed from the cache; none when there is none, it has
  // expired, or the file may have changed within the last write's timestamp granule (see
  // IsRacy). The caller compares the identity with the file's.
  std::optional<VState> take(const std::string& path);
  // Drops the entry of `path` and of every path below it (a folder, account or domain).
  void forgetUnder(std::string_view path);
  void clear();

  // The settings of the main settings file (registered as a main settings keeper).
  static void GetSettings(VSettings& settings);
  static bool SetSettings(const VSettings& settings);
  void setLimits(std::size_t bytes, std::chrono::seconds time);

  std::size_t entryCount() const;
  std::size_t bytes() const;
  // Reopens that took a kept state and found the file unchanged, counted by the mailbox.
  std::uint64_t reuses() const;
  void countReuse();
  // Only tests replace the clock (seconds of a steady clock).
  void setClockForTesting(std::function<std::chrono::steady_clock::time_point()> clock);

  // Whether a file last written at `identity`'s modification time could change again without
  // that time changing, as seen at `keptAtNanos`: file systems stamp with a coarse clock (a tick of
  // at most kFineGranuleNanos where times carry nanoseconds, whole seconds or two on those whose
  // times have none), so a write in the same granule as the last one may leave the times as
  // they were. Such a state is never kept.
  static bool IsRacy(const VFileIdentity& identity, std::int64_t keptAtNanos);
  static constexpr std::int64_t kFineGranuleNanos = 50 * 1000 * 1000;
  static constexpr std::int64_t kCoarseGranuleNanos = 2000 * 1000 * 1000;
  // Now on the file times' clock.
  static std::int64_t WallClockNanos();

 private:
  struct Entry {
    std::string path;
    std::chrono::steady_clock::time_point keptAt;
    VState state;
    std::size_t bytes = 0;
  };
  // Call with mutex_ held.
  std::chrono::steady_clock::time_point now() const;
  // Call with mutex_ held.
  void dropExpiredLocked(std::chrono::steady_clock::time_point now);
  void dropOldestBeyondBoundsLocked();
  std::list<Entry>::iterator findLocked(std::string_view path);

  mutable std::mutex mutex_;
  std::list<Entry> entries_;  // most recently kept first; guarded by mutex_
  std::size_t bytes_ = 0;     // guarded by mutex_
  std::size_t bytesMax_ = kDefaultBytes;
  std::chrono::seconds timeMax_{kDefaultSeconds};
  std::uint64_t reuses_ = 0;
  std::function<std::chrono::steady_clock::time_point()> clock_;
};
