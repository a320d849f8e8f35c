#pragma once
// File and folder helpers shared by every subsystem. The process-wide state is set by
// InitVFiles on the main thread before other threads start and read without a lock afterwards.
// Every file the server creates gets kFilePermissions and every folder kFolderPermissions,
// whatever the process umask: only the server's own user may read them, since the base holds
// every password, the TLS key and the rights file.

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "core/VStatus.h"

inline constexpr mode_t kFilePermissions = 0600;    // owner read and write
inline constexpr mode_t kFolderPermissions = 0700;  // owner everything

// Whether names built from user-supplied texts may differ only by letter case; false until
// something decides otherwise.
extern bool FileSystemIsCaseSensitive;

// First step of start-up and last step of shutdown.
void InitVFiles();
void CloseVFiles();

// True when `path` is a folder afterwards. An existing non-folder, or a failure to create the
// folder (parents are not created), is written to the console with the path and the system's
// reason, and gives false.
bool CheckAndCreateDirectory(const std::string& path);
// True when the folder has no entry at all, and also when it cannot be listed.
bool IsDirectoryEmpty(const std::string& path);

bool FileExists(const std::string& path);  // anything at all (file, folder, ...)
bool IsDirectory(const std::string& path);
bool IsRegularFile(const std::string& path);

inline constexpr std::size_t kWholeFileMax = 64u * 1024u * 1024u;

// The whole content of a regular file; nullopt when it is missing, unreadable or larger than
// `maxSize` bytes.
std::optional<std::string> ReadWholeFile(const std::string& path,
                                         std::size_t maxSize = kWholeFileMax);
// The same, or why not, naming the path: the system's reason, "is not a regular file" or
// "is larger than N bytes".
VResult<std::string> LoadWholeFile(const std::string& path, std::size_t maxSize = kWholeFileMax);

// Replaces (or creates) `path` with `bytes` so that a reader sees either the old or the new
// content, never a mix or an empty file: temporary file in the same folder, write, fsync,
// rename, fsync of the folder. The file gets kFilePermissions. On failure nothing changes and
// the temporary file is removed.
VStatus WriteFileAtomically(const std::string& path, std::string_view bytes);
// Flushes a folder's entries (after a create, rename or unlink) to disk.
VStatus SyncDirectory(const std::string& path);

// What TightenPermissions did.
struct VPermissionsWalk {
  std::size_t visited = 0;    // files and folders looked at
  std::size_t tightened = 0;  // of those, the ones whose group or other bits were taken away
  std::size_t failed = 0;     // of those, the ones that could not be changed
  bool complete = true;       // false when the walk stopped at `entryLimit` or `depthLimit`
};
inline constexpr std::size_t kPermissionsWalkEntries = 200000;
inline constexpr int kPermissionsWalkDepth = 32;
// Takes the group and other bits away from `folder` and everything in it that this process
// owns, so that a tree made by an older version (0660 files, 0770 folders) ends up like a new
// one. Symbolic links are neither changed nor followed. Stops after `entryLimit` entries or
// below `depthLimit` levels.
VPermissionsWalk TightenPermissions(const std::string& folder,
                                    std::size_t entryLimit = kPermissionsWalkEntries,
                                    int depthLimit = kPermissionsWalkDepth);

// Checks for names that come from outside (clients, web forms, settings values) before they
// become part of a path. A safe component is non-empty, not "." or "..", and holds no "/",
// "\\" or NUL byte.
bool IsSafePathComponent(std::string_view name);
// A relative path of one or more safe components separated by single "/" characters.
bool IsSafeRelativePath(std::string_view path);
// Whether `path` lies inside the folder `base` (or is `base`) once "." and ".." are resolved
// lexically; symbolic links are not followed.
bool IsPathWithin(const std::string& base, const std::string& path);
