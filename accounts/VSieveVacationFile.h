#pragma once
// VSieveVacationFile: the vacation replies of one account (VSieveVacationMemory), remembered
// across restarts in a small file in the account's folder. Each line is
// "seconds TAB sender TAB handle"; a line that does not read so is dropped. Entries older
// than the longest period a script may ask for are forgotten when the file is read, so the
// file never grows beyond the senders of that period. save() writes it back atomically,
// and only when something changed.
//
// The file stays within kFileMax bytes: when more senders were answered within the period
// than fit, the oldest replies are forgotten first (their senders may get a reply again a
// little early), never all of them. A larger file (from an older version) is read in pieces
// and pruned the same way as it is read, so memory stays within twice the bound.
//
// Threads: one object per delivery. Deliveries to one account run one at a time (its host
// is held by one deliverer thread), so the file needs no lock of its own.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/VStatus.h"
#include "mailbox/VSieveVacationMemory.h"

class VSieveVacationFile : public VSieveVacationMemory {
 public:
  static constexpr const char* tFileName = "sieve-vacation.txt";
  // Senders are addresses (at most 254 bytes), handles short texts; a longer entry is not
  // remembered. The file is kept within this many bytes.
  static constexpr std::size_t kFileMax = 4 * 1024 * 1024;

  // The memory kept in `path` (a missing file is an empty memory), read at its first use,
  // so a run that meets no vacation action reads nothing; entries older than `keepSeconds`
  // before `now` are forgotten then.
  // `fileMax`: the bound, kFileMax but in tests.
  VSieveVacationFile(std::string path, std::int64_t now, std::int64_t keepSeconds,
                     std::size_t fileMax = kFileMax)
      : path_(std::move(path)), now_(now), keepSeconds_(keepSeconds), fileMax_(fileMax) {}

  std::optional<std::int64_t> lastReply(std::string_view sender, std::string_view handle) override;
  void recordReply(std::string_view sender, std::string_view handle, std::int64_t when) override;

  // Writes the entries back when they changed (expired ones dropped, replies recorded, the
  // oldest dropped beyond the bound).
  VStatus save();
  std::size_t size() {
    load();
    return entries_.size();
  }

 private:
  using Key = std::pair<std::string, std::string>;  // sender, handle
  void load();
  void readLine(std::string_view line);
  void store(Key key, std::int64_t when);
  // Forgets the oldest entries until the file's lines take at most `bytes`.
  void dropOldest(std::size_t bytes);
  static std::size_t LineSize(const Key& key, std::int64_t when);

  std::string path_;
  std::int64_t now_;
  std::int64_t keepSeconds_;
  std::size_t fileMax_;
  bool loaded_ = false;
  std::map<Key, std::int64_t> entries_;
  std::size_t bytes_ = 0;  // of the lines of entries_
  bool changed_ = false;
};
