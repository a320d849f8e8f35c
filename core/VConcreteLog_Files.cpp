/*
 * Lists, removes and ages out the ".log" files in the log directory, all built on one sorted scan
 * that keeps only regular files with that extension. Each operation first reads the name of the
 * file the writer is appending to and leaves that file alone, so neither a delete from the web
 * form nor the periodic clean can take it. Names handed out and taken in are stems without ".log";
 * the extension is added back whenever a path is built.
 */
#include "core/VConcreteLog.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "core/VFiles.h"
#include "core/VServer.h"

namespace {

// Only ASCII letters are folded; every other byte, UTF-8 ones included, compares as it is, so
// matching does not depend on the locale.
char LowerAscii(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool ContainsIgnoringCase(std::string_view text, std::string_view part) {
  // An empty filter matches every name, which is how listLogFiles("") returns all files.
  if (part.empty()) {
    return true;
  }
  // Case-insensitive substring search: the filter "special-a" finds the name "Special-A".
  auto it = std::search(text.begin(), text.end(), part.begin(), part.end(),
                        [](char a, char b) { return LowerAscii(a) == LowerAscii(b); });
  return it != text.end();
}

// Log files are the plain files with the extension "log".
std::vector<std::filesystem::directory_entry> LogFileEntries(const std::string& directory) {
  std::vector<std::filesystem::directory_entry> entries;
  std::error_code error;
  // With the error_code overload a missing or unreadable directory yields no entries instead of
  // throwing.
  for (const auto& entry : std::filesystem::directory_iterator(directory, error)) {
    std::error_code typeError;
    // A failing type check counts as "not a regular file", so such entries and subdirectories
    // named "*.log" are skipped without an exception.
    if (entry.path().extension() == ".log" && entry.is_regular_file(typeError)) {
      entries.push_back(entry);
    }
  }
  // Dated names start with year-month-day, so sorting by file name also sorts them by time.
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
  return entries;
}

}  // namespace

bool VConcreteLog::isActiveFile(std::string_view name) const {
  // The writer thread changes currentFileName_ under this lock. An empty name means no file is
  // open, and then no name is active.
  std::lock_guard<std::mutex> ring(ringMutex_);
  return !currentFileName_.empty() && name == currentFileName_;
}

bool VConcreteLog::removeLogFile(std::string_view name) {
  // The name comes from a web form: it must name a file in the logs directory and nothing else.
  if (!IsSafePathComponent(name) || isActiveFile(name)) {
    return false;
  }
  // The stem gets ".log" appended, so "1998-07-01" deletes "1998-07-01.log".
  const std::string path = JoinPath(setup_.directory, std::string(name) + ".log");
  // A missing name fails here, so deleting the same name a second time returns false.
  if (!IsRegularFile(path)) {
    return false;
  }
  if (::unlink(path.c_str()) != 0) {
    ConsoleLine("Failed to delete Log File " + path);
    return false;
  }
  return true;
}

std::vector<VLogFileInfo> VConcreteLog::listLogFiles(std::string_view filter) const {
  // One snapshot of the active name is used for every entry in the scan.
  const std::string active = currentFileName();
  std::vector<VLogFileInfo> files;
  for (const auto& entry : LogFileEntries(setup_.directory)) {
    std::string name = entry.path().stem().string();
    if (!ContainsIgnoringCase(name, filter)) {
      continue;
    }
    std::error_code error;
    const std::uintmax_t size = entry.file_size(error);
    VLogFileInfo info;
    info.active = !active.empty() && name == active;
    // If the size cannot be read, the file is still listed, with size 0.
    info.size = error ? 0 : static_cast<std::uint64_t>(size);
    info.name = std::move(name);
    files.push_back(std::move(info));
  }
  return files;
}

void VConcreteLog::cleanDirectory() {
  ConsoleLine("cleaning Logs directory");
  // The log's own clock is used, so the file ages follow the same time the file names do.
  const std::int64_t seconds = now().seconds;
  const std::int64_t keep = deleteIntervalInSeconds_.load();
  const std::string active = currentFileName();
  for (const auto& entry : LogFileEntries(setup_.directory)) {
    // Stems are compared: the active file is spared even when its modification time passes the
    // limit.
    if (!active.empty() && entry.path().stem().string() == active) {
      continue;  // never the file being written, however old its time stamp looks
    }
    struct stat info {};
    // A file exactly keep seconds old is deleted: with keep 259200 and mtime now-259200 the
    // difference is 259200, which is not less than keep. One second newer, it stays. Files that
    // cannot be stat'ed are skipped.
    if (::stat(entry.path().c_str(), &info) != 0 ||
        seconds - static_cast<std::int64_t>(info.st_mtime) < keep) {
      continue;
    }
    if (::unlink(entry.path().c_str()) != 0) {
      // A failed delete is reported and the scan goes on with the next file.
      ConsoleLine("Failed to delete Log File " + entry.path().string());
    }
  }
}
