// The vacation memory file: read and pruned when a delivery opens it, written back after.

#include "accounts/VSieveVacationFile.h"

#include <charconv>

#include "core/VFiles.h"

namespace {

// What a sender or handle may hold: a line of the file must stay one line of three fields.
constexpr std::size_t kFieldMax = 1000;

bool Storable(std::string_view text) {
  return text.size() <= kFieldMax && text.find_first_of("\t\r\n") == std::string_view::npos;
}

}  // namespace

void VSieveVacationFile::load() {
  if (loaded_) {
    return;
  }
  loaded_ = true;
  const std::optional<std::string> text = ReadWholeFile(path_, kFileMax);
  if (!text) {
    return;
  }
  std::string_view rest(*text);
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    const std::size_t first = line.find('\t');
    const std::size_t second = first == std::string_view::npos ? first : line.find('\t', first + 1);
    std::int64_t when = 0;
    if (second == std::string_view::npos ||
        std::from_chars(line.data(), line.data() + first, when).ec != std::errc()) {
      changed_ = true;  // a broken line goes at the next save
      continue;
    }
    if (when + keepSeconds_ <= now_) {
      changed_ = true;  // expired: no period a script may ask for still covers it
      continue;
    }
    entries_[{std::string(line.substr(first + 1, second - first - 1)),
              std::string(line.substr(second + 1))}] = when;
  }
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
  entries_[{std::string(sender), std::string(handle)}] = when;
  changed_ = true;
}

VStatus VSieveVacationFile::save() {
  if (!changed_) {
    return VStatus::OK();
  }
  std::string text;
  for (const auto& [key, when] : entries_) {
    text += std::to_string(when) + "\t" + key.first + "\t" + key.second + "\n";
  }
  VStatus written = WriteFileAtomically(path_, text);
  if (written.ok()) {
    changed_ = false;
  }
  return written;
}
