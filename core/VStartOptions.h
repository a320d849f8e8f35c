#pragma once
// The server's command line and environment, read once by the main program before any
// other thread exists. Pure functions: no files, no process state, so they can be tested.

#include <optional>
#include <span>
#include <string>
#include <string_view>

struct VStartOptions {
  std::optional<std::string> baseDirectory;  // "--ZelmBase" or "ZelmBase"; none when absent
  bool logToConsole = false;                 // "--LogToConsole" / "LogToConsole" == "YES"
};

// Base directory used when neither the option nor the environment names one.
inline constexpr std::string_view tDefaultBaseDirectory = "/Zelmora";

// Reads the environment values (nullptr when a variable is unset), then the arguments
// after the program name. "--ZelmBase DIR" wins over "ZelmBase"; "--LogToConsole X" wins
// over "LogToConsole". Comparisons are exact; an option in last position without a value
// and every unknown argument are ignored. An empty base directory counts as none.
VStartOptions ParseStartOptions(std::span<const std::string_view> arguments, const char* envBase,
                                const char* envLogToConsole);

// The absolute, standardised form of `path`: relative paths are taken from
// `currentDirectory`, "." and ".." components and repeated or trailing separators go.
// An empty `path` gives the default base directory.
std::string StandardizeBasePath(std::string_view path, std::string_view currentDirectory);
