#pragma once
// Process-wide names and small process-wide functions.
//
// The directory names, ServerDomainName and OperatingSystemName are set by the start-up code
// on the main thread before any other thread exists, and only read afterwards. Flags that one
// thread sets and others read are atomic.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/VLog.h"
#include "core/VStatus.h"

// Texts used by several subsystems.
inline constexpr char serverVersShort[] = "1.0b5";
inline constexpr char tPostmaster[] = "postmaster";
inline constexpr char tBlackHole[] = "null";
inline constexpr char tError[] = "ERROR";
inline constexpr char tSystemEOLString[] = "\r\n";  // end of line in every file we write
inline constexpr char VNotEnoughMemory[] = "failed to allocate a buffer";
inline constexpr char settingsExtension[] = "settings";

// Base directory; the empty text once the process has made it its current directory, so that
// every path built from it is relative. Build paths with PathInBaseDirectory().
extern std::string BaseDirectoryName;
// The path component "Settings" inside the base directory.
extern std::string SettingsDirectoryName;
// Directory of the real program file (the web page folders live beside it).
extern std::string ApplicationDirectoryName;
// The main domain name (at most kAddressStringMax characters).
extern std::string ServerDomainName;
// Name of the operating system (at most 99 characters).
extern std::string OperatingSystemName;

// Seconds east of GMT of the local time zone, as of the last UpdateLocalTimeDelta().
extern std::atomic<std::int32_t> localTimeDelta;
// Set to request an orderly shutdown; never cleared.
extern std::atomic<bool> endFlag;
// When true the log writer copies every log line to standard error.
extern std::atomic<bool> DumpLogToConsole;
extern int OpenFilesLimit;
// Default of the per-message choice of returning the entire message in failure reports.
extern bool OnFaultReturnEntireMessage;

// The local time zone's offset from GMT (seconds east) at the time `when`, daylight saving
// included.
std::int32_t LocalTimeDeltaAt(std::time_t when);
// Recomputes localTimeDelta for the current time and returns it. The log calls this when it
// switches files, so a daylight-saving change is picked up within one log slice.
std::int32_t UpdateLocalTimeDelta();

// Logs "Abnormal termination initiated" at level 0, then sets endFlag. Any thread.
void AbendServer();

// Writes all bytes at the current position of `fd`, looping over partial writes and EINTR.
// An error text naming the system error when the bytes could not all be written.
VStatus WriteToFile(int fd, const void* bytes, std::size_t length);

// A copy of an error text; none for none; "system error" when no copy can be made.
std::optional<std::string> GetErrorCode(const char* text);

// Whether the process may listen on ports below 1024. Tried once (binding a low port on the
// loopback address), then remembered. Any thread.
bool CanUseSystemPorts();

// Raises the soft limit of open files to the hard limit (as far as the system allows) and
// sets OpenFilesLimit to the soft limit now in force (10000 when it cannot be read).
void GetMaxNumberOfFiles();

// The OS name for a platform code: the known table for 0 to 7, else `platformName` cut to 99.
std::string OperatingSystemNameFor(int code, std::string_view platformName);

// `name` inside the directory `directory` ("" means the current directory).
std::string JoinPath(std::string_view directory, std::string_view name);
// BaseDirectoryName + name.
std::string PathInBaseDirectory(std::string_view name);
// SettingsDirectoryName / name + ".settings".
std::string SettingsFilePath(std::string_view name);

// Writes one diagnostic line (a newline is added) to standard error in a single write.
// The "+++" lines about broken invariants go here.
void ConsoleLine(std::string_view text);
