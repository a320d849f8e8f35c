// The vacation memory file: read and pruned when a delivery opens it, written back after.

#include "accounts/VSieveVacationFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <vector>

#include "core/VFileDescriptor.h"
#include "core/VFiles.h"

namespace {

// What a sender or handle may hold: a line of the file must stay one line of three fields.
constexpr std::size_t kFieldMax = 1000;
// A longer line cannot be one the file was given; it is skipped.
constexpr std::size_t kLineMax = 2 * kFieldMax + 32;
constexpr std::size_t kReadPiece = 64 * 1024;

bool Storable(std::string_view text) {
  return text.size() <= kFieldMax && text.find_first_of("\t\r\n") == std::string_view::npos;
}

}  // namespace

std::size_t VSieveVacationFile::LineSize(const Key& key, std::int64_t when) {
  return std::to_string(when).size() + key.first.size() + key.second.size() + 3;
}

void VSieveVacationFile::store(Key key, std::int64_t when) {
  const auto [at, added] = entries_.try_emplace(std::move(key), when);
  if (!added) {
    bytes_ -= LineSize(at->first, at->second);
    at->second = when;
  }
  bytes_ += LineSize(at->first, at->second);
}

void VSieveVacationFile::dropOldest(std::size_t bytes) {
  if (bytes_ <= bytes) {
    return;
  }
  std::vector<std::pair<std::int64_t, const Key*>> byAge;
  byAge.reserve(entries_.size());
  for (const auto& [key, when] : entries_) {
    byAge.emplace_back(when, &key);
  }
  std::sort(byAge.begin(), byAge.end(),
            [](const auto& a, const auto& b) { return a.first > b.first; });  // newest first
  std::size_t kept = 0;
  std::vector<Key> dropped;
  for (const auto& [when, key] : byAge) {
    const std::size_t line = LineSize(*key, when);
    if (kept + line <= bytes) {
      kept += line;
    } else {
      dropped.push_back(*key);
    }
  }
  for (const Key& key : dropped) {
    entries_.erase(key);
  }
  bytes_ = kept;
  changed_ = true;
}

void VSieveVacationFile::readLine(std::string_view line) {
  const std::size_t first = line.find('\t');
  const std::size_t second = first == std::string_view::npos ? first : line.find('\t', first + 1);
  std::int64_t when = 0;
  if (second == std::string_view::npos ||
      std::from_chars(line.data(), line.data() + first, when).ec != std::errc()) {
    changed_ = true;  // a broken line goes at the next save
    return;
  }
  if (when + keepSeconds_ <= now_) {
    changed_ = true;  // expired: no period a script may ask for still covers it
    return;
  }
  store({std::string(line.substr(first + 1, second - first - 1)),
         std::string(line.substr(second + 1))},
        when);
  // A file larger than the bound is pruned while it is read, not after.
  if (bytes_ > 2 * fileMax_) {
    dropOldest(fileMax_);
  }
}

void VSieveVacationFile::load() {
  if (loaded_) {
    return;
  }
  loaded_ = true;
  const VFileDescriptor file(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) {
    return;  // none yet
  }
  std::vector<char> piece(kReadPiece);
  std::string line;
  bool skipping = false;  // inside a line too long to be one of ours
  for (;;) {
    const ssize_t got = ::read(file.get(), piece.data(), piece.size());
    if (got <= 0) {
      break;
    }
    for (std::size_t i = 0; i < static_cast<std::size_t>(got); ++i) {
      const char c = piece[i];
      if (c == '\n') {
        if (!skipping) {
          readLine(line);
        }
        line.clear();
        skipping = false;
      } else if (line.size() == kLineMax) {
        skipping = true;
        changed_ = true;
      } else if (!skipping) {
        line += c;
      }
    }
  }
  if (!line.empty() && !skipping) {
    readLine(line);
  }
  dropOldest(fileMax_);
}

std::optional<std::int64_t> VSieveVacationFile::lastReply(std::string_view sender,
                                                          std::string_view handle) {
  load();
  const auto found = entries_.find({std::string(sender), std::string(handle)});
  return found == entries_.end() ? std::nullopt : std::optional<std::int64_t>(found->second);
}

void VSieveVacationFile::recordReply(std::string_view sender, std::string_view handle,
                                     std::int64_t when) {
  load();
  if (!Storable(sender) || !Storable(handle)) {
    return;
  }
  store({std::string(sender), std::string(handle)}, when);
  changed_ = true;
}

VStatus VSieveVacationFile::save() {
  if (!changed_) {
    return VStatus::OK();
  }
  dropOldest(fileMax_);
  std::string text;
  text.reserve(bytes_);
  for (const auto& [key, when] : entries_) {
    text += std::to_string(when) + "\t" + key.first + "\t" + key.second + "\n";
  }
  VStatus written = WriteFileAtomically(path_, text);
  if (written.ok()) {
    changed_ = false;
  }
  return written;
}
