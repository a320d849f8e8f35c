/*
 * Turns the command line and two environment values into VStartOptions, and turns a base directory
 * text into an absolute path. ParseStartOptions applies the environment first and the arguments
 * after it. A value from an option therefore replaces the environment's, and the last value of a
 * repeated option stays. One pass over the arguments both sets the values and decides among
 * running, help, version and refusal. StandardizeBasePath takes the current directory as an
 * argument instead of reading it.
 */
#include "core/VStartOptions.h"

#include <cstddef>
#include <filesystem>

namespace {

constexpr std::string_view kOptionBase = "--ZelmBase";
constexpr std::string_view kOptionLogToConsole = "--LogToConsole";
constexpr std::string_view kOptionHelp = "--help";
constexpr std::string_view kOptionVersion = "--version";
constexpr std::string_view kConsoleOn = "YES";  // exactly; "yes" leaves the copy off

// Both the environment and the option pass through here. An empty value from either therefore
// leaves any base set before it, and with none set the result stays empty rather than becoming the
// default.
void SetBase(VStartOptions& options, std::string_view value) {
  if (value.empty()) {
    return;  // an empty path would silently mean the current directory
  }
  options.baseDirectory = std::string(value);
}

}  // namespace

VStartOptions ParseStartOptions(std::span<const std::string_view> arguments, const char* envBase,
                                const char* envLogToConsole) {
  VStartOptions options;
  if (envBase != nullptr) {
    SetBase(options, envBase);
  }
  if (envLogToConsole != nullptr) {
    options.logToConsole = envLogToConsole == kConsoleOn;
  }
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string_view argument = arguments[i];
    const bool hasValue = i + 1 < arguments.size();
    if (argument == kOptionHelp || argument == kOptionVersion) {
      // kRefuse may still be replaced, so help or version wins after a mistake, as in "--bogus
      // --help". Once help or version is chosen, later ones are skipped, so the first of them
      // wins.
      if (options.action == VStartOptions::Action::kRun ||
          options.action == VStartOptions::Action::kRefuse) {
        options.action = argument == kOptionHelp ? VStartOptions::Action::kShowHelp
                                                 : VStartOptions::Action::kShowVersion;
        // Drops the text an earlier unknown argument left, so a help or version answer never
        // carries one.
        options.unknownArgument.clear();
      }
    } else if (argument == kOptionBase || argument == kOptionLogToConsole) {
      if (!hasValue) {
        break;  // an option in last position has no value to take: ignored
      }
      if (argument == kOptionBase) {
        // The pre-increment consumes the next argument as the value even when it looks like an
        // option. For example, "--ZelmBase --help" sets the base to "--help" and still runs.
        SetBase(options, arguments[++i]);
      } else {
        options.logToConsole = arguments[++i] == kConsoleOn;
      }
    } else if (options.action == VStartOptions::Action::kRun) {
      options.action = VStartOptions::Action::kRefuse;
      options.unknownArgument = std::string(argument);
    }
  }
  return options;
}

std::string StartOptionsUsage() {
  return "usage: zelmora [--ZelmBase DIR] [--LogToConsole YES]\n"
         "  --ZelmBase DIR       the base directory (else $ZelmBase, else " +
         std::string(tDefaultBaseDirectory) +
         ")\n"
         "  --LogToConsole YES   copy every log line to standard error (else $LogToConsole)\n"
         "  --help               show this text and exit\n"
         "  --version            show the version and exit\n";
}

std::string StandardizeBasePath(std::string_view path, std::string_view currentDirectory) {
  if (path.empty()) {
    return std::string(tDefaultBaseDirectory);
  }
  std::filesystem::path full(path);
  // A relative path is joined to currentDirectory before normalising. From "/home/me",
  // "../elsewhere/" becomes "/home/me/../elsewhere/" and then "/home/elsewhere/".
  if (full.is_relative()) {
    full = std::filesystem::path(currentDirectory) / full;
  }
  std::string text = full.lexically_normal().string();
  // The normal form can keep a trailing separator, which this strips; the size check leaves the
  // root "/" as it is.
  while (text.size() > 1 && text.back() == '/') {
    text.pop_back();
  }
  return text;
}
