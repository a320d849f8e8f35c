#include "core/VStartOptions.h"

#include <cstddef>
#include <filesystem>

namespace {

constexpr std::string_view kOptionBase = "--ZelmBase";
constexpr std::string_view kOptionLogToConsole = "--LogToConsole";
constexpr std::string_view kConsoleOn = "YES";  // exactly; "yes" leaves the copy off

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
  for (std::size_t i = 0; i + 1 < arguments.size(); ++i) {
    if (arguments[i] == kOptionBase) {
      SetBase(options, arguments[++i]);
    } else if (arguments[i] == kOptionLogToConsole) {
      options.logToConsole = arguments[++i] == kConsoleOn;
    }
  }
  return options;
}

std::string StandardizeBasePath(std::string_view path, std::string_view currentDirectory) {
  if (path.empty()) {
    return std::string(tDefaultBaseDirectory);
  }
  std::filesystem::path full(path);
  if (full.is_relative()) {
    full = std::filesystem::path(currentDirectory) / full;
  }
  std::string text = full.lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') {
    text.pop_back();
  }
  return text;
}
