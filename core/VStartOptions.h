#pragma once
// The server's command line and environment, read once by the main program before any
// other thread exists. Pure functions: no files, no process state, so they can be tested.

#include <optional>
#include <span>
#include <string>
#include <string_view>

struct VStartOptions {
  // What the command line asks for. Anything but kRun ends the process before it touches
  // a base directory.
  enum class Action {
    kRun,
    kShowHelp,     // "--help": the usage text on standard output, exit 0
    kShowVersion,  // "--version": the version on standard output, exit 0
    kRefuse,       // an unknown argument: the usage text on standard error, exit 2
  };
  Action action = Action::kRun;
  std::string unknownArgument;  // the first one, with kRefuse

  std::optional<std::string> baseDirectory;  // "--ZelmBase" or "ZelmBase"; none when absent
  bool logToConsole = false;                 // "--LogToConsole" / "LogToConsole" == "YES"
};

// Base directory used when neither the option nor the environment names one.
inline constexpr std::string_view tDefaultBaseDirectory = "/Zelmora";

// Exit code of a refused command line (as zelmora-admin uses it too).
inline constexpr int kExitUsage = 2;

// Reads the environment values (nullptr when a variable is unset), then the arguments
// after the program name. "--ZelmBase DIR" wins over "ZelmBase"; "--LogToConsole X" wins
// over "LogToConsole". Comparisons are exact; an option in last position without a value
// is ignored. An empty base directory counts as none. "--help" and "--version" are
// answered whatever else is given (the first of them wins); otherwise an argument that is
// neither an option nor an option's value refuses the command line, since a mistyped
// option must not start a server on the default base directory.
VStartOptions ParseStartOptions(std::span<const std::string_view> arguments, const char* envBase,
                                const char* envLogToConsole);

// The usage text of the server program, one option a line, ending with a line end.
std::string StartOptionsUsage();

// The absolute, standardised form of `path`: relative paths are taken from
// `currentDirectory`, "." and ".." components and repeated or trailing separators go.
// An empty `path` gives the default base directory.
std::string StandardizeBasePath(std::string_view path, std::string_view currentDirectory);
