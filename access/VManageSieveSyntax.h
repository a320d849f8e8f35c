#pragma once
// The command syntax of ManageSieve (RFC 5804 section 4): a command is a word followed by
// strings and numbers separated by single blanks; a string is quoted (at most 1024 bytes, "\"
// escapes only "\" and the quote, no line ends) or a literal, "{n}" or "{n+}" at the end of a
// line followed by exactly n bytes. Pure: no sockets, no files.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct VManageSieveArgument {
  bool isString = false;  // a quoted string or a literal; else a number
  std::string text;       // the string, or the number's digits
};

struct VManageSieveCommand {
  std::string name;  // upper case
  std::vector<VManageSieveArgument> arguments;
};

struct VManageSieveLiteral {
  std::uint64_t count = 0;
  bool synchronizing = true;  // "{n}": the server sends a continuation first
};

inline constexpr std::size_t kManageSieveQuotedMax = 1024;

// The literal announced at the end of `line`, if any ("{" digits ["+"] "}"); counts of 19
// digits or more are not literals.
std::optional<VManageSieveLiteral> ManageSieveTrailingLiteral(std::string_view line);

// Parses a whole command, its literals in place ("{n}" CR LF and the n bytes). nullopt with
// `error` set to a text for the client when it is not well formed.
std::optional<VManageSieveCommand> ParseManageSieveCommand(std::string_view command,
                                                           std::string& error);

// `text` as a quoted string when it may be one, else as a literal ("{n}" CR LF text).
std::string ManageSieveString(std::string_view text);
