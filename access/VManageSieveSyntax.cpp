/*
 * Reads and writes the ManageSieve command syntax. ParseManageSieveCommand walks a command with
 * one index `at`. It takes the letters of the name, then for each argument either reads digits
 * itself or hands `at` to ReadQuoted or ReadLiteral, which move it past what they consumed.
 * ReadLiteral reuses ManageSieveTrailingLiteral to get its byte count. ManageSieveString goes the
 * other way, picking the quoted or the literal form for a reply.
 */
#include "access/VManageSieveSyntax.h"

#include <cctype>

namespace {

// Eighteen digits stay below 10^18, so the running count in ManageSieveTrailingLiteral cannot
// overflow its 64-bit total.
constexpr std::size_t kCountDigitsMax = 18;  // any count the readers allow fits easily

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

bool IsCommandCharacter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// A quoted string from `at` (on its opening quote), moving past the closing one.
std::optional<std::string> ReadQuoted(std::string_view command, std::size_t& at,
                                      std::string& error) {
  std::string text;
  // The pre-increment skips the opening quote; a CR, LF or NUL before the closing one ends the
  // loop with the "not closed" error.
  for (++at; at < command.size(); ++at) {
    char c = command[at];
    if (c == '"') {
      ++at;
      return text;
    }
    if (c == '\r' || c == '\n' || c == '\0') {
      break;
    }
    if (c == '\\') {
      if (++at >= command.size() || (command[at] != '\\' && command[at] != '"')) {
        error = "a quoted string may escape only \\ and \"";
        return std::nullopt;
      }
      c = command[at];
    }
    // The limit counts unescaped bytes, so exactly 1024 bytes of content pass while a 1025th is
    // refused.
    if (text.size() >= kManageSieveQuotedMax) {
      error = "quoted string longer than 1024 bytes; send a literal";
      return std::nullopt;
    }
    text += c;
  }
  error = "quoted string not closed";
  return std::nullopt;
}

// A literal from `at` (on its "{"): the announcement, CR LF and the bytes.
std::optional<std::string> ReadLiteral(std::string_view command, std::size_t& at,
                                       std::string& error) {
  // The announcement runs from `at` to the first "}": for "{4+}\r\nkeep" close is 3, the bytes
  // start at 6 and `at` ends at 10, just past them.
  const std::size_t close = command.find('}', at);
  const std::optional<VManageSieveLiteral> literal =
      close == std::string_view::npos
          ? std::nullopt
          : ManageSieveTrailingLiteral(command.substr(at, close + 1 - at));
  const std::size_t start = close + 3;
  // A count above the bytes left, as "{9}" before five bytes, is malformed.
  if (!literal || command.substr(close + 1, 2) != "\r\n" || start > command.size() ||
      command.size() - start < literal->count) {
    error = "malformed literal";
    return std::nullopt;
  }
  at = start + literal->count;
  return std::string(command.substr(start, literal->count));
}

}  // namespace

std::optional<VManageSieveLiteral> ManageSieveTrailingLiteral(std::string_view line) {
  if (line.size() < 3 || line.back() != '}') {
    return std::nullopt;
  }
  const std::size_t open = line.rfind('{');
  if (open == std::string_view::npos) {
    return std::nullopt;
  }
  // For "X {12+}" open is 2, the digits are "12+", and the "+" marks a non-synchronizing literal.
  std::string_view digits = line.substr(open + 1, line.size() - open - 2);
  VManageSieveLiteral literal;
  if (!digits.empty() && digits.back() == '+') {
    literal.synchronizing = false;
    digits.remove_suffix(1);
  }
  if (digits.empty() || digits.size() > kCountDigitsMax) {
    return std::nullopt;
  }
  for (const char c : digits) {
    if (!IsDigit(c)) {
      return std::nullopt;
    }
    literal.count = literal.count * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return literal;
}

std::optional<VManageSieveCommand> ParseManageSieveCommand(std::string_view command,
                                                           std::string& error) {
  VManageSieveCommand parsed;
  std::size_t at = 0;
  // The name is letters only, upper-cased here so callers compare it in one case.
  while (at < command.size() && IsCommandCharacter(command[at])) {
    parsed.name += static_cast<char>(std::toupper(static_cast<unsigned char>(command[at])));
    ++at;
  }
  if (parsed.name.empty()) {
    error = "a command starts with its name";
    return std::nullopt;
  }
  while (at < command.size()) {
    // Every argument, and any trailing blanks, must follow a blank, so text directly after a
    // string or number is refused.
    if (command[at] != ' ') {
      error = "arguments are separated by blanks";
      return std::nullopt;
    }
    while (at < command.size() && command[at] == ' ') {
      ++at;
    }
    if (at == command.size()) {
      break;  // blanks at the end of the line
    }
    VManageSieveArgument argument;
    const char first = command[at];
    std::optional<std::string> text;
    if (first == '"') {
      text = ReadQuoted(command, at, error);
    } else if (first == '{') {
      text = ReadLiteral(command, at, error);
    } else if (IsDigit(first)) {
      std::string digits;
      // At most eleven digits are taken, so stoull cannot overflow; "4294967296" has only ten
      // digits but exceeds 0xFFFFFFFF.
      while (at < command.size() && IsDigit(command[at]) && digits.size() <= 10) {
        digits += command[at++];
      }
      if (digits.size() > 10 || std::stoull(digits) > 0xFFFFFFFFull) {
        error = "number too large";
        return std::nullopt;
      }
      argument.text = std::move(digits);
      parsed.arguments.push_back(std::move(argument));
      continue;
    } else {
      error = "arguments are strings or numbers";
      return std::nullopt;
    }
    if (!text) {
      return std::nullopt;
    }
    argument.isString = true;
    argument.text = std::move(*text);
    parsed.arguments.push_back(std::move(argument));
  }
  return parsed;
}

std::string ManageSieveString(std::string_view text) {
  bool quotable = text.size() <= kManageSieveQuotedMax;
  for (const char c : text) {
    if (c == '\r' || c == '\n' || c == '\0') {
      quotable = false;
      break;
    }
  }
  if (!quotable) {
    return "{" + std::to_string(text.size()) + "}\r\n" + std::string(text);
  }
  std::string quoted = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      quoted += '\\';
    }
    quoted += c;
  }
  return quoted + "\"";
}
