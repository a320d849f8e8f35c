/*
 * Manages the Sieve scripts kept as files in one account's "sieve" folder: it validates
 * client-supplied names, lists, reads, stores, removes and renames scripts, and records which one
 * is active in a separate marker file. Names are validated against a UTF-8 decoder before they
 * become part of a path. Each change takes the process-wide mutex first, so a quota check, the
 * marker and the files agree with each other. Reads such as list, get and activeName take no lock.
 * An instance built with an empty account folder refuses every operation with kNoFolder or
 * nullopt.
 */
#include "accounts/VSieveScripts.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>

#include "accounts/VAccount.h"
#include "core/VFiles.h"
#include "core/VServer.h"

namespace fs = std::filesystem;

namespace {

// Serialises every change, so that a quota check and the write it allows are one step.
std::mutex theScriptsMutex;

// The code point of the UTF-8 sequence at `at`, moving past it; nullopt when it is not one
// (overlong forms and surrogates included).
std::optional<char32_t> NextCodePoint(std::string_view text, std::size_t& at) {
  // A lead byte fixes the length: 0xC2–0xDF starts 2 bytes, 0xE0–0xEF 3, 0xF0–0xF4 4. 0x80–0xC1
  // and 0xF5–0xFF are rejected outright, and that already excludes overlong two-byte forms such as
  // C0 AF.
  const auto lead = static_cast<unsigned char>(text[at]);
  int more = 0;
  char32_t value = 0;
  if (lead < 0x80) {
    ++at;
    return lead;
  }
  if (lead >= 0xC2 && lead <= 0xDF) {
    more = 1;
    value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    more = 2;
    value = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    more = 3;
    value = lead & 0x07;
  } else {
    return std::nullopt;
  }
  // `at + more` is the index of the last continuation byte, so it must be below size. For example,
  // a 2-byte lead at the last position has at + 1 == size and is rejected as a cut sequence.
  if (at + static_cast<std::size_t>(more) >= text.size()) {
    return std::nullopt;
  }
  for (int i = 1; i <= more; ++i) {
    const auto next = static_cast<unsigned char>(text[at + static_cast<std::size_t>(i)]);
    if ((next & 0xC0) != 0x80) {
      return std::nullopt;
    }
    value = (value << 6) | (next & 0x3F);
  }
  constexpr char32_t kSmallest[] = {0, 0x80, 0x800, 0x10000};
  // Catches the overlong forms that the lead-byte ranges let through (e.g. E0 80 80 decodes below
  // 0x800), code points above U+10FFFF from an F4 lead, and UTF-16 surrogates.
  if (value < kSmallest[more] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
    return std::nullopt;
  }
  at += static_cast<std::size_t>(more) + 1;
  return value;
}

// Returns nullopt instead of throwing when the file cannot be measured.
std::optional<std::uint64_t> FileSize(const std::string& path) {
  std::error_code error;
  const std::uintmax_t size = fs::file_size(path, error);
  return error ? std::nullopt : std::optional<std::uint64_t>(size);
}

}  // namespace

// A text-mailbox account leaves accountFolder_ empty, and every public method checks for that
// before touching the file system.
VSieveScripts::VSieveScripts(const VAccount& account)
    : accountFolder_(account.isFolderAccount() ? account.accountFileOrFolderName() : "") {}

// The texts of kTooLarge and kQuota spell out kScriptMax and kQuotaBytes (65536 and 262144), so
// they must change together with those constants.
const char* VSieveScripts::RefusalText(VSieveRefusal refusal) {
  switch (refusal) {
    case VSieveRefusal::kNone:
      return "";
    case VSieveRefusal::kBadName:
      return "invalid script name";
    case VSieveRefusal::kNonExistent:
      return "there is no script of that name";
    case VSieveRefusal::kAlreadyExists:
      return "a script of that name exists already";
    case VSieveRefusal::kActive:
      return "the active script cannot be deleted";
    case VSieveRefusal::kTooLarge:
      return "the script is larger than 65536 bytes";
    case VSieveRefusal::kTooManyScripts:
      return "the account has too many scripts";
    case VSieveRefusal::kQuota:
      return "the account's scripts would take more than 262144 bytes";
    case VSieveRefusal::kNoFolder:
      return "this account keeps no scripts (it is not a folder account)";
    case VSieveRefusal::kFailed:
      return "the script could not be stored";
  }
  // Reached only for a value outside the enumerators.
  return "";
}

bool VSieveScripts::IsValidName(std::string_view name) {
  // The limit counts bytes, not characters: 128 'a' passes and 129 fail. A leading '.' rules out
  // ".", ".." and hidden files in one test.
  if (name.empty() || name.size() > kNameMax || name.front() == '.') {
    return false;
  }
  std::size_t at = 0;
  while (at < name.size()) {
    const std::optional<char32_t> c = NextCodePoint(name, at);
    // Together with the '/' and '\' test, this keeps a valid name a single path component inside
    // the sieve folder.
    if (!c || *c < 0x20 || (*c >= 0x7F && *c <= 0x9F) || *c == 0x2028 || *c == 0x2029 ||
        *c == '/' || *c == '\\') {
      return false;
    }
  }
  return true;
}

bool VSieveScripts::IsUTF8(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    if (!NextCodePoint(text, at)) {
      return false;
    }
  }
  return true;
}

// Callers test accountFolder_ before using this, so the empty result is never joined into a path
// that reaches the disk.
std::string VSieveScripts::folder() const {
  return accountFolder_.empty() ? std::string() : JoinPath(accountFolder_, tFolderName);
}

std::string VSieveScripts::scriptPath(std::string_view name) const {
  return JoinPath(folder(), std::string(name) + tScriptExtension);
}

bool VSieveScripts::ensureFolder() const {
  const std::string path = folder();
  if (IsDirectory(path)) {
    return true;
  }
  // EEXIST is tolerated because another session may have created the folder in between. The final
  // IsDirectory then rejects a non-directory that holds the name. mkdir creates only the last
  // component, so the account folder itself must already exist.
  if (::mkdir(path.c_str(), kFolderPermissions) != 0 && errno != EEXIST) {
    VAccount::AccountLog(kLogFailures, "failed to create %s: %e", path, errno);
    return false;
  }
  return IsDirectory(path);
}

// Read before the loop so each entry is compared with one marker value.
std::optional<std::vector<VSieveScripts::Entry>> VSieveScripts::list() const {
  if (accountFolder_.empty()) {
    return std::nullopt;
  }
  const std::optional<std::string> active = activeName();
  std::vector<Entry> entries;
  std::error_code error;
  const std::string extension = tScriptExtension;
  // With the error_code form, a missing sieve folder ends the loop at once rather than throwing.
  // That is how a fresh account lists no scripts.
  for (const fs::directory_entry& entry : fs::directory_iterator(folder(), error)) {
    const std::string file = entry.path().filename().string();
    std::error_code entryError;
    // The size test excludes a file named just ".sieve" (an empty name) as well as subfolders and
    // other files.
    if (file.size() <= extension.size() || !file.ends_with(extension) ||
        !entry.is_regular_file(entryError)) {
      continue;
    }
    const std::string name = file.substr(0, file.size() - extension.size());
    // Files whose stem could never be a client name, such as ".x.sieve", are hidden rather than
    // listed.
    if (IsValidName(name)) {
      entries.push_back({name, active && *active == name});
    }
  }
  // std::string compares bytes, so "B" sorts before "a" and multi-byte names sort after ASCII
  // ones.
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return entries;
}

// Runs under the mutex when called from put, so the files it measures cannot change before the
// write.
VSieveRefusal VSieveScripts::haveSpace(std::string_view name, std::uint64_t size) const {
  if (size > kScriptMax) {
    return VSieveRefusal::kTooLarge;
  }
  const std::optional<std::vector<Entry>> entries = list();
  if (!entries) {
    return VSieveRefusal::kNoFolder;
  }
  std::uint64_t total = size;
  bool replaces = false;
  for (const Entry& entry : *entries) {
    if (entry.name == name) {
      replaces = true;  // its bytes go with the old text
    } else {
      // A file that cannot be measured counts as 0 bytes. Worked example: four stored scripts of
      // 65536 bytes plus a new 1-byte script total 262145, which is over kQuotaBytes and gives
      // kQuota. Replacing "4" with 65536 bytes counts 3 × 65536 + 65536 = 262144, which is not
      // over.
      total += FileSize(scriptPath(entry.name)).value_or(0);
    }
  }
  // A replacement keeps the count unchanged, so it is allowed even at kMaxScripts (20).
  if (!replaces && entries->size() >= kMaxScripts) {
    return VSieveRefusal::kTooManyScripts;
  }
  return total > kQuotaBytes ? VSieveRefusal::kQuota : VSieveRefusal::kNone;
}

VSieveRefusal VSieveScripts::get(std::string_view name, std::string& text) const {
  if (accountFolder_.empty()) {
    return VSieveRefusal::kNoFolder;
  }
  if (!IsValidName(name)) {
    return VSieveRefusal::kBadName;
  }
  // Any read failure, including a file over kScriptMax, is reported as kNonExistent.
  std::optional<std::string> read = ReadWholeFile(scriptPath(name), kScriptMax);
  if (!read) {
    return VSieveRefusal::kNonExistent;
  }
  text = std::move(*read);
  return VSieveRefusal::kNone;
}

std::optional<std::string> VSieveScripts::activeName() const {
  if (accountFolder_.empty()) {
    return std::nullopt;
  }
  // The marker must itself be a valid name of an existing regular file. An empty marker, "../a" or
  // a name whose script was deleted therefore all mean that no script is active.
  std::optional<std::string> name = ReadWholeFile(JoinPath(folder(), tActiveFileName), kNameMax);
  if (!name || !IsValidName(*name) || !IsRegularFile(scriptPath(*name))) {
    return std::nullopt;
  }
  return name;
}

VSieveRefusal VSieveScripts::put(std::string_view name, std::string_view text) {
  if (accountFolder_.empty()) {
    return VSieveRefusal::kNoFolder;
  }
  if (!IsValidName(name)) {
    return VSieveRefusal::kBadName;
  }
  // Name validation needs no shared state, so it runs before locking. The lock must cover both
  // haveSpace and the write, or two sessions could each pass the quota and together exceed it.
  std::lock_guard<std::mutex> guard(theScriptsMutex);
  const VSieveRefusal space = haveSpace(name, text.size());
  if (space != VSieveRefusal::kNone) {
    return space;
  }
  // The folder is created only once the script is known to fit.
  if (!ensureFolder()) {
    return VSieveRefusal::kFailed;
  }
  const VStatus written = WriteFileAtomically(scriptPath(name), text);
  if (!written.ok()) {
    VAccount::AccountLog(kLogFailures, "Sieve script not stored: %s", written.text());
    return VSieveRefusal::kFailed;
  }
  return VSieveRefusal::kNone;
}

// Called only with the mutex held, from setActive and rename. An empty name writes an empty
// marker, which activeName reads as none.
VSieveRefusal VSieveScripts::writeActive(std::string_view name) const {
  if (!ensureFolder()) {
    return VSieveRefusal::kFailed;
  }
  const VStatus written = WriteFileAtomically(JoinPath(folder(), tActiveFileName), name);
  if (!written.ok()) {
    VAccount::AccountLog(kLogFailures, "active Sieve script not set: %s", written.text());
    return VSieveRefusal::kFailed;
  }
  return VSieveRefusal::kNone;
}

VSieveRefusal VSieveScripts::setActive(std::string_view name) {
  if (accountFolder_.empty()) {
    return VSieveRefusal::kNoFolder;
  }
  if (!name.empty() && !IsValidName(name)) {
    return VSieveRefusal::kBadName;
  }
  std::lock_guard<std::mutex> guard(theScriptsMutex);
  // Existence is checked under the lock so that no remove can delete the script between the check
  // and the marker write.
  if (!name.empty() && !IsRegularFile(scriptPath(name))) {
    return VSieveRefusal::kNonExistent;
  }
  return writeActive(name);
}

VSieveRefusal VSieveScripts::remove(std::string_view name) {
  if (accountFolder_.empty()) {
    return VSieveRefusal::kNoFolder;
  }
  if (!IsValidName(name)) {
    return VSieveRefusal::kBadName;
  }
  std::lock_guard<std::mutex> guard(theScriptsMutex);
  const std::string path = scriptPath(name);
  if (!IsRegularFile(path)) {
    return VSieveRefusal::kNonExistent;
  }
  // The marker is re-read under the lock, so the script cannot become active between this test and
  // the deletion.
  if (activeName() == name) {
    return VSieveRefusal::kActive;
  }
  if (std::remove(path.c_str()) != 0) {
    VAccount::AccountLog(kLogFailures, "failed to delete %s: %e", path, errno);
    return VSieveRefusal::kFailed;
  }
  return VSieveRefusal::kNone;
}

VSieveRefusal VSieveScripts::rename(std::string_view oldName, std::string_view newName) {
  if (accountFolder_.empty()) {
    return VSieveRefusal::kNoFolder;
  }
  if (!IsValidName(oldName) || !IsValidName(newName)) {
    return VSieveRefusal::kBadName;
  }
  std::lock_guard<std::mutex> guard(theScriptsMutex);
  const std::string from = scriptPath(oldName);
  const std::string to = scriptPath(newName);
  if (!IsRegularFile(from)) {
    return VSieveRefusal::kNonExistent;
  }
  // std::rename replaces an existing target, so the taken name is refused here instead of being
  // overwritten.
  if (FileExists(to)) {
    return VSieveRefusal::kAlreadyExists;
  }
  // Must be read before the move, because afterwards the marker names a file that no longer exists
  // and activeName would return nullopt.
  const bool wasActive = activeName() == oldName;
  if (std::rename(from.c_str(), to.c_str()) != 0) {
    VAccount::AccountLog(kLogFailures, "failed to rename %s: %e", from, errno);
    return VSieveRefusal::kFailed;
  }
  // Between the two steps delivery finds no active script and keeps the message: nothing is
  // lost, and the mark never points to a name that was given away.
  return wasActive ? writeActive(newName) : VSieveRefusal::kNone;
}
