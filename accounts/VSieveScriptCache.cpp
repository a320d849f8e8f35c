// The cache of compiled active scripts, by account folder.

#include "accounts/VSieveScriptCache.h"

#include <sys/stat.h>

#include <map>
#include <mutex>

#include "accounts/VSieveScripts.h"
#include "core/VFiles.h"
#include "core/VServer.h"
#include "mailbox/VSieveValidator.h"

namespace {

// What tells one version of a file from another.
struct VFileStamp {
  // Renaming a new file over the old one changes the inode; size and nanosecond modification time
  // catch writes made in place.
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t seconds = 0;
  std::int64_t nanoseconds = 0;
  bool operator==(const VFileStamp&) const = default;
};

// Any failure of stat, a missing file among them, answers nullopt.
std::optional<VFileStamp> StampOf(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    return std::nullopt;
  }
  return VFileStamp{info.st_ino, info.st_size, info.st_mtim.tv_sec, info.st_mtim.tv_nsec};
}

// The stamps of the "active" marker and of the script as they were when the script was read, with
// what it compiled to.
struct VCachedScript {
  VFileStamp active;
  VFileStamp script;
  VSieveActiveScript compiled;
};

// Held only to read or write the map, never while a file is read or compiled.
std::mutex theCacheLock;
std::map<std::string, VCachedScript> theCache;  // guarded by theCacheLock

// Every failure comes back as a result with a null script and the reason in `error`, so a faulty
// script is cached like a good one and not read again until its files change.
VSieveActiveScript Compile(const std::string& scriptPath, std::string name) {
  VSieveActiveScript result;
  result.name = std::move(name);
  VResult<std::string> text = LoadWholeFile(scriptPath, VSieveScripts::kScriptMax);
  if (!text.ok()) {
    result.error = text.status().text();
    return result;
  }
  VResult<VSieveScript> compiled =
      VSieveValidator::Compile(text.value(), VSieveScripts::kScriptMax);
  if (!compiled.ok()) {
    result.error = compiled.status().text();
    return result;
  }
  result.script = std::make_shared<const VSieveScript>(std::move(compiled.value()));
  return result;
}

}  // namespace

std::optional<VSieveActiveScript> VSieveScriptCache::Find(const std::string& accountFolder) {
  // An empty folder is answered without touching the cache.
  if (accountFolder.empty()) {
    return std::nullopt;
  }
  const std::string folder = JoinPath(accountFolder, VSieveScripts::tFolderName);
  const std::optional<VFileStamp> active =
      StampOf(JoinPath(folder, VSieveScripts::tActiveFileName));
  // With no marker the account has no script, so its cached entry is dropped.
  if (!active) {
    std::lock_guard<std::mutex> guard(theCacheLock);
    theCache.erase(accountFolder);
    return std::nullopt;
  }
  {
    std::lock_guard<std::mutex> guard(theCacheLock);
    const auto found = theCache.find(accountFolder);
    // A hit needs the marker unchanged, then the named script unchanged too; the script's path is
    // rebuilt from the cached name.
    if (found != theCache.end() && found->second.active == *active) {
      const std::string path =
          JoinPath(folder, found->second.compiled.name + VSieveScripts::tScriptExtension);
      // A script that has gone stats as nullopt, which never equals a cached stamp.
      if (StampOf(path) == std::optional<VFileStamp>(found->second.script)) {
        return found->second.compiled;
      }
    }
  }
  // When the marker names no script, nullopt is returned and the map is left as it was.
  const std::optional<std::string> name = VSieveScripts(accountFolder).activeName();
  if (!name) {
    return std::nullopt;
  }
  const std::string path = JoinPath(folder, *name + VSieveScripts::tScriptExtension);
  // Stamped before reading: a change made while it is read makes the next look-up read again.
  const std::optional<VFileStamp> script = StampOf(path);
  VSieveActiveScript compiled = Compile(path, *name);
  // A script that could not be stamped is still returned, with its error, but not cached, so the
  // next look-up tries it again.
  if (script) {
    std::lock_guard<std::mutex> guard(theCacheLock);
    // Two threads that miss together both compile; the later one's entry stays.
    theCache[accountFolder] = VCachedScript{*active, *script, compiled};
  }
  // A copy is returned; the compiled script itself is shared, not copied.
  return compiled;
}

void VSieveScriptCache::Forget() {
  std::lock_guard<std::mutex> guard(theCacheLock);
  theCache.clear();
}
